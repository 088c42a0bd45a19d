// The menu's operations called directly in a temporary home, with standard output and error captured: their
// summaries and errors, the files they leave, and that they print nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "cmd/quorvane-setup/tui_operations.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::Quietly;

// Gives each test a home of its own and points QUORVANE_HOME at it, so the operations, which take
// no path, find their files there.
class MenuOperationsTest : public ::testing::Test {
 protected:

  // A failed load is recorded and an empty Config returned, so the caller's own expectations still
  // run. The error text is only evaluated when the expectation fails, so error() is not called on
  // a good result.
  config::Config Load() const {
    auto loaded = config::Load(home_.Path() / "config.json");
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
    return loaded ? *loaded : config::Config{};
  }
  // A failed ASSERT leaves this helper and not the calling test, which goes on with whatever is on
  // disk.
  void Save(config::Config c) const { ASSERT_TRUE(config::Save(c, home_.Path() / "config.json").has_value()); }
  // Folders gives the profile's folders that exist, as "keys", "public", "user".
  std::vector<std::string> Folders(const std::string& name) const {
    // The result has the fixed order keys, public, user, so tests can compare it with a literal
    // list.
    std::vector<std::string> out;
    for (const std::string dir : {"keys", "public", "user"}) {
      if (fs::exists(home_.Path() / dir / name)) {
        out.push_back(dir);
      }
    }
    return out;
  }
  // OnlyArchive is the one key archive in keys/backup.
  fs::path OnlyArchive() const {
    const std::vector<std::string> names = test::DirNames(home_.Path() / "keys" / "backup");
    EXPECT_EQ(names.size(), 1u);
    // The empty path keeps front() from being called on an empty list; the wrong count is recorded
    // already.
    return names.empty() ? fs::path() : home_.Path() / "keys" / "backup" / names.front();
  }
  // Every folder gets a file, so a removal has to delete folders with content.
  void MakeFolders(const std::string& name) const {
    for (const std::string dir : {"keys", "public", "user"}) {
      home_.Write(dir + "/" + name + "/file", "x");
    }
  }

  test::TempHome home_;
  // Members are constructed in the order they are declared, so home_ must stand above this line,
  // which reads its path. They are destroyed in reverse, and the variable is given up before the
  // folder goes.
  test::ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv env_{"QUORVANE_ENV", nullptr};
  test::ScopedEnv api_{"QUORVANE_API_URL", nullptr};
};

// An anchor lookup that fails at once: no resolver answers on a closed loopback port.
setup::AnchorOptions NoAnchor() {
  // The empty list of public resolvers leaves only the loopback address to ask, and 200 ms bounds
  // the wait should the refusal not come at once.
  return {.system_resolver = "127.0.0.1:9", .public_resolvers = {}, .timeout = std::chrono::milliseconds(200)};
}

TEST_F(MenuOperationsTest, SelfManagedSetupInstallsTheOrganisationAndSummarises) {
  const struct {
    bool dnssec;
    std::string registry;
    std::string tail;
  } kCases[] = {
      {false, "", ""},
      {true, "", "\nDNSSEC:   enabled"},
      {true, "did:web:registry.example.org", "\nDNSSEC:   enabled\nTrust Registry: did:web:registry.example.org"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tail);
    // Each case installs into a new home that replaces the fixture's for this round. In a shared
    // one the second case would meet the first one's installation.
    test::TempHome fresh;
    test::ScopedEnv in_fresh("QUORVANE_HOME", fresh.Path().c_str());
    const OperationOutcome out = Quietly([&] {
      return DoSelfManagedSetup({.domain = "acme.example",
                                 .full_name = "Ada Admin",
                                 .email = "ada@acme.example",
                                 .organisation = "Acme",
                                 .dnssec = c.dnssec,
                                 .trust_registry_did = c.registry,
                                 // acme.example never resolves here: the user said nothing is published there
                                 .nothing_published = true},
                                NoAnchor());
    });
    ASSERT_FALSE(out.err) << out.err->Text();
    // The whole summary is compared, so a DNSSEC or Trust Registry line that appears without being
    // asked for fails too.
    EXPECT_EQ(out.summary, "Domain:   acme.example\nDID:      did:web:acme.example\nProfile:  active\nKey type: org" + c.tail);
    auto loaded = config::Load(fresh.Path() / "config.json");
    ASSERT_TRUE(loaded.has_value());
    const config::Config& cfg = *loaded;
    ASSERT_TRUE(cfg.profiles.contains("active"));
    EXPECT_EQ(cfg.profiles.at("active").did, "did:web:acme.example");
    EXPECT_EQ(cfg.profiles.at("active").key_type, "org");
    EXPECT_EQ(cfg.display_name, "Ada Admin");
    // A self-hosted organisation is recorded as a profile alone, with no entry among the
    // identities.
    EXPECT_TRUE(cfg.identities.empty());
    auto doc = didcore::ParseDIDDocument(fresh.Read("did.json"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->id, "did:web:acme.example");
    // The document has a service exactly when a registry DID was given: none in the first two
    // cases, at least one in the third.
    EXPECT_EQ(doc->service.empty(), c.registry.empty());
  }
}

// The form's set-up over an address that cannot be checked (a name that does not resolve) makes nothing until
// the user says at Nothing Published that nothing is published there.
TEST_F(MenuOperationsTest, SelfManagedSetupOverAnUncheckedAddressWaitsForTheAnswer) {
  test::TempHome fresh;
  test::ScopedEnv in_fresh("QUORVANE_HOME", fresh.Path().c_str());
  // The same input as a good set-up in every mandatory field, but nothing_published keeps its
  // default, so the unreachable address is not waved through.
  const OperationOutcome out = Quietly([&] {
    return DoSelfManagedSetup({.domain = "acme.example", .full_name = "Ada Admin", .email = "ada@acme.example"},
                              NoAnchor());
  });
  ASSERT_TRUE(out.err);
  // The start and the end are compared apart because the reason between them comes from the failed
  // lookup and may differ between machines.
  EXPECT_THAT(out.err->Text(), ::testing::StartsWith("could not check https://acme.example/.well-known/did.json: "));
  EXPECT_THAT(out.err->Text(), ::testing::EndsWith("; nothing was changed. When nothing is published there yet, "
                                                   "answer y at Nothing Published and submit again"));
  // The message promises that nothing was changed; these three paths are where an installation
  // would have left its configuration, document and keys.
  EXPECT_FALSE(std::filesystem::exists(fresh.Path() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(fresh.Path() / "did.json"));
  EXPECT_FALSE(std::filesystem::exists(fresh.Path() / "keys"));
}

// Walks one home through two refused removals, a successful one and a repeat. Each refusal must
// leave the folders and the entry whole, since the next step starts from them.
TEST_F(MenuOperationsTest, RemovalSavesFirstThenDeletesTheFolders) {
  config::Config c;
  c.version = "3.5";
  // The profile to be removed is the active one and has two of the three addresses, so the removal
  // has to settle both the active profile and the address map.
  c.active_profile = "hr";
  c.profiles["hr"] = {.did = "did:web:acme.example", .key_type = "department", .key_id = "hr"};
  c.profiles["sales"] = {.did = "did:web:acme.example", .key_type = "department", .key_id = "sales"};
  c.email_map["hr@acme.example"] = "hr";
  c.email_map["people@acme.example"] = "hr";
  c.email_map["sales@acme.example"] = "sales";
  Save(c);
  MakeFolders("hr");
  MakeFolders("sales");

  // While another writer holds the config lock nothing changes: neither config.json nor a key.
  {
    // The braces end the hold before the next step; otherwise the later removals would be refused
    // for this lock as well.
    const test::FlockHold other(home_.Path() / config::kLockFileName);
    const OperationOutcome held = Quietly([&] { return DoRemoveProfile("hr"); });
    ASSERT_TRUE(held.err);
    EXPECT_THAT(held.err->Text(), HasSubstr("locked"));
    EXPECT_EQ(Folders("hr"), (std::vector<std::string>{"keys", "public", "user"}));
    EXPECT_TRUE(Load().profiles.contains("hr"));
  }
  // Nor while a set-up holds the set-up lock (here this very process, which the lock tells apart).
  {
    // The lock is taken in this process and kept in a local, so it too is released at the closing
    // brace, before the removal that has to succeed.
    auto setup = config::SetupLock::Take(home_.Path());
    ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    const OperationOutcome held = Quietly([&] { return DoRemoveProfile("hr"); });
    ASSERT_TRUE(held.err);
    EXPECT_THAT(held.err->Text(), HasSubstr("is already held by this set-up"));
    EXPECT_EQ(Folders("hr"), (std::vector<std::string>{"keys", "public", "user"}));
    EXPECT_TRUE(Load().profiles.contains("hr"));
  }

  const OperationOutcome out = Quietly([&] { return DoRemoveProfile("hr"); });
  ASSERT_FALSE(out.err) << out.err->Text();
  // The archive's name is not known beforehand, so it is read from keys/backup. OnlyArchive also
  // proves that the two refused attempts left no archive behind.
  EXPECT_EQ(out.summary, "Removed:  hr\nDID:      did:web:acme.example\nKeys:     deleted\nArchive:  " +
                             OnlyArchive().native() + "\nConfig:   updated\nActive:   sales");
  const config::Config after = Load();
  EXPECT_FALSE(after.profiles.contains("hr"));
  EXPECT_TRUE(after.profiles.contains("sales"));
  // Three addresses were saved and the two naming hr went with it, which leaves the one for sales.
  EXPECT_EQ(after.email_map.size(), 1u);
  EXPECT_EQ(after.active_profile, "sales");  // the removed one was active: the one left is now
  // A department profile keeps user/hr (only an individual's is its own).
  EXPECT_EQ(Folders("hr"), std::vector<std::string>{"user"});
  EXPECT_EQ(Folders("sales"), (std::vector<std::string>{"keys", "public", "user"}));

  // A second removal is an error and not a silent success: the entry is gone from config.json,
  // although the folder user/hr is still there.
  const OperationOutcome missing = Quietly([&] { return DoRemoveProfile("hr"); });
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->Text(), "profile 'hr' not found");
}

TEST_F(MenuOperationsTest, RemovalOfAProfessionalsProfileNotesTheRemoteCopy) {
  const std::string uuid = "0d5a3c2e";
  config::Config c;
  c.version = "3.5";
  // The DID's host is "users." followed by the host of the identity's api_url, and the expected
  // note builds on the same two names.
  c.profiles[uuid] = {.did = "did:web:users.api.example.test:user:" + uuid, .key_type = "individual",
                      .identity = "professional"};
  c.identities["professional"] = {.kind = "professional", .api_url = "https://api.example.test"};
  Save(c);
  MakeFolders(uuid);
  const OperationOutcome out = Quietly([&] { return DoRemoveProfile(uuid); });
  ASSERT_FALSE(out.err) << out.err->Text();
  // There is no Active line in this summary, as the configuration saved above names no active
  // profile.
  EXPECT_EQ(out.summary, "Removed:  " + uuid + "\nDID:      did:web:users.api.example.test:user:" + uuid +
                             "\nKeys:     deleted\nArchive:  " + OnlyArchive().native() +
                             "\nConfig:   updated\n\nRemote:   https://users.api.example.test/user/" + uuid +
                             "/ still published.\n          To permanently delete, log into\n"
                             "          https://api.example.test/dashboard/user-login\n"
                             "          and use 'Delete Identity' (requires MFA).");
  // An individual's profile owns user/NAME as well, so all three folders go, unlike the
  // department's above.
  EXPECT_TRUE(Folders(uuid).empty());
  EXPECT_TRUE(Load().identities.contains("professional"));  // the identity stays
}

// The remote host is needed for the note, and here it cannot be worked out. The operation has to
// come back with an error that the screen can show, before it saves or deletes anything.
TEST_F(MenuOperationsTest, AnEnvironmentThatCannotBeResolvedIsAnErrorNotTheEnd) {
  config::Config c;
  c.version = "3.5";
  c.environment = "dev";
  c.profiles["pro"] = {.did = "did:web:users.x:user:pro", .key_type = "individual", .identity = "professional"};
  c.identities["professional"] = {.kind = "professional"};  // no apiUrl: the host is the environment's
  Save(c);
  MakeFolders("pro");
  // This contradicts the "dev" saved in the configuration; with no api_url to name the host, the
  // removal depends on the environment and the conflict comes to light.
  test::ScopedEnv prod("QUORVANE_ENV", "prod");
  const OperationOutcome out = Quietly([&] { return DoRemoveProfile("pro"); });
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err->Text(), HasSubstr("QUORVANE_ENV=prod"));
  EXPECT_TRUE(Load().profiles.contains("pro"));
  EXPECT_EQ(Folders("pro").size(), 3u);
  // The host lookup gives the same kind of answer when called directly without an identity: an
  // error value, with the process still running.
  auto host = IdentityHost(nullptr);
  EXPECT_FALSE(host.has_value());
}

// The folder keys/.. is the home itself, so deleting by this name would take config.json and every
// key with it. The entry must go from the configuration while the folders stay.
TEST_F(MenuOperationsTest, AProfileNameThatIsNoFolderDeletesNothing) {
  config::Config c;
  c.version = "3.5";
  c.profiles[".."] = {.did = "did:web:acme.example", .key_type = "department"};
  Save(c);
  home_.Write("keys/active/signing.pem", "key");
  const OperationOutcome out = Quietly([&] { return DoRemoveProfile(".."); });
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_FALSE(Load().profiles.contains(".."));
  // The removal counts as a success, and the summary gives the reason for keeping the folders in
  // brackets.
  EXPECT_THAT(out.summary, HasSubstr("\nKeys:     kept ("));
  EXPECT_EQ(home_.Read("keys/active/signing.pem"), "key");
  EXPECT_TRUE(fs::exists(home_.Path() / "config.json"));
}

TEST_F(MenuOperationsTest, SwitchingTheActiveProfileReportsAsTheCommandLineDoes) {
  config::Config c;
  c.version = "3.5";
  c.active_profile = "active";
  c.profiles["active"] = {.did = "did:web:acme.example", .key_type = "org"};
  c.profiles["hr"] = {.did = "did:web:acme.example", .key_type = "department"};
  Save(c);
  OperationOutcome out = Quietly([] { return DoSwitchProfile("hr"); });
  ASSERT_FALSE(out.err) << out.err->Text();
  // The two leading blanks are the command line's indentation and are kept; the line break that
  // ends its report is not.
  EXPECT_EQ(out.summary, "  Active profile: hr (did:web:acme.example, department)");
  EXPECT_EQ(Load().active_profile, "hr");
  // A switch to an unknown name fails and writes nothing: the active profile is still the one set
  // by the call before.
  out = Quietly([] { return DoSwitchProfile("nobody"); });
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err->Text(), HasSubstr("nobody"));
  EXPECT_EQ(Load().active_profile, "hr");
}

TEST(MenuSinkTest, KeepsTheOrderOfBothStreamsAndWhichSaidWhat) {
  MenuSink sink;
  EXPECT_FALSE(sink.Warned());
  // The flush in the middle must neither add text nor disturb the order, and the number below
  // reaches the sink through the stream's own formatting.
  sink.Out() << "  Pulling DID for profile 'a'...\n" << std::flush;
  sink.Err() << "  Warning: " << 404 << '\n';
  sink.Out() << "  Pulling DID for profile 'b'...\n";
  // Lines() merges both streams in the order written and drops the last line break. OutText()
  // holds the output stream alone, with its line break kept.
  EXPECT_EQ(sink.Lines(), "  Pulling DID for profile 'a'...\n  Warning: 404\n  Pulling DID for profile 'b'...");
  EXPECT_EQ(sink.OutText(), "  Pulling DID for profile 'a'...\n  Pulling DID for profile 'b'...\n");
  EXPECT_TRUE(sink.Warned());
  DevNull devnull;
  // A stream whose buffer refuses characters goes bad, so the large write followed by a flush
  // shows that DevNull accepts everything it is given.
  devnull << std::string(100000, 'x') << std::flush;
  EXPECT_TRUE(devnull.good());
}

}  // namespace
}  // namespace quorvane::setupcli
