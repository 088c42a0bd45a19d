// Interrupted key rotations met by the set-up's writers and the check, as a user runs them: an
// organisation set up here, a rotation killed at a chosen write, then the next command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/quorvane-setup/program_run_fixture.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/didcore/document_file.h"
#include "internal/setup/document_sidecar.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/staged_rotation.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RotationProgramTest : public testing::SetupProgramTest {
 protected:
  // SetUpOrganisation makes a self-managed organisation (profile "active") whose domain nobody serves.
  void SetUpOrganisation() {
    domain_ = "127.0.0.1%3A" + std::to_string(test::ClosedPort());
    auto run = Setup({"business", "--self-managed"}, domain_ + "\ny\nAda\nada@acme.example\n\nn\nn\nn\n");
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  }
  fs::path Keys(std::string_view profile = "active") const { return home_.Path() / "keys" / std::string(profile); }
  test::RunResult Program(std::string_view name, const std::vector<std::string>& args,
                          std::string_view answers = "", std::vector<std::string> extra_env = {}) const {
    return test::Run(test::ProgramPath(name), args, Env(std::move(extra_env)), answers);
  }
  // KillAfterJournal runs a rotation of `profile` killed right after it wrote its journal, nothing moved.
  void KillAfterJournal(std::string_view profile = "active") {
    for (int n = 1; n < 40; ++n) {
      auto run = Program("quorvane-keytool", {"--rotate", std::string(profile)}, "y\n",
                         {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
      ASSERT_EQ(run.term_signal, SIGKILL) << run.stdout_text << run.stderr_text;
      if (fs::exists(Keys(profile) / ".rotation" / "journal.json")) {
        return;
      }
      ASSERT_EQ(Program("quorvane-check", {}).term_signal, 0);  // clears the folder of the killed run
    }
    FAIL() << "no rotation wrote its journal";
  }
  std::string domain_;
  std::vector<std::string> MethodIds() const {
    std::vector<std::string> out;
    auto doc = didcore::ParseDIDDocument(home_.Read("did.json"));
    EXPECT_TRUE(doc.has_value());
    for (const auto& vm : didcore::Items(doc->verification_method)) {
      out.push_back(vm.id.substr(vm.id.find('#')));
    }
    return out;
  }
};

// A writer of did.json finishes the pending rotation before it reads the document, so that what it adds is
// added to the rotated document; the check then finds nothing to finish.
TEST_F(RotationProgramTest, AProfileAdditionFinishesAPendingRotationFirst) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  const std::string old_key = home_.Read("keys/active/signing.pub");
  ASSERT_NO_FATAL_FAILURE(KillAfterJournal());
  auto add = Setup({"business", "--profile"}, "1\nhr\nhr@acme.example\nHal\n");
  ASSERT_EQ(add.exit_status, 0) << add.stderr_text;
  EXPECT_THAT(add.stdout_text, HasSubstr("  Finished an interrupted key rotation of profile 'active'"));
  EXPECT_NE(home_.Read("keys/active/signing.pub"), old_key);
  EXPECT_THAT(MethodIds(), ::testing::IsSupersetOf({"#active", "#hr", "#hr-encrypt"}));
  auto check = Program("quorvane-check", {});
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("Interrupted Key Rotations")));
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("#hr missing")));
}

// A self-managed set-up that adds a key to the home's did.json finishes the pending rotation before it reads
// the document, as the profile addition does, instead of writing over the rotation it would then clear.
TEST_F(RotationProgramTest, ASelfManagedSetUpFinishesAPendingRotationFirst) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  const std::string old_key = home_.Read("keys/active/signing.pub");
  ASSERT_NO_FATAL_FAILURE(KillAfterJournal());
  auto add = Setup({"business", "--self-managed"}, domain_ + "\n1\nsales\nsales@acme.example\nSam\n");
  ASSERT_EQ(add.exit_status, 0) << add.stdout_text << add.stderr_text;
  EXPECT_THAT(add.stdout_text, HasSubstr("  Finished an interrupted key rotation of profile 'active'"));
  EXPECT_NE(home_.Read("keys/active/signing.pub"), old_key);
  EXPECT_THAT(MethodIds(), ::testing::IsSupersetOf({"#active", "#sales"}));
  auto check = Program("quorvane-check", {});
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("Interrupted Key Rotations")));
}

// Every writer of config.json finishes or clears a pending rotation first and says so, also one that then
// finds nothing to change.
TEST_F(RotationProgramTest, ConfigWritersClearAStaleRotationFirst) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  const std::vector<std::vector<std::string>> writers = {
      {"--active", "active"}, {"--remove-identity", "nobody"}, {"--remove-trusted-registry", "did:web:x.example"}};
  for (const std::vector<std::string>& args : writers) {
    SCOPED_TRACE(args[0]);
    testing::WriteStaleJournal(home_.Path(), "active", "did.json");
    auto run = Setup(args);
    EXPECT_THAT(run.stdout_text, HasSubstr("  Cleared an interrupted key rotation of profile 'active': did.json "
                                           "changed after the rotation was staged"));
    EXPECT_FALSE(fs::exists(Keys() / ".rotation"));
  }
}

// --env records the environment in config.json: a stale rotation is cleared and said first, and config.json
// then holds what --env wrote.
TEST_F(RotationProgramTest, EnvFlagClearsAStaleRotationFirst) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  for (std::string_view env : {"dev", "prod"}) {
    SCOPED_TRACE(env);
    testing::WriteStaleJournal(home_.Path(), "active", "did.json");
    auto run = Setup({"--env", std::string(env)});
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr("  Cleared an interrupted key rotation of profile 'active': did.json "
                                           "changed after the rotation was staged"));
    EXPECT_THAT(run.stdout_text, HasSubstr("Environment: " + std::string(env) + " (recorded in"));
    EXPECT_FALSE(fs::exists(Keys() / ".rotation"));
    auto saved = nlohmann::json::parse(home_.Read("config.json"));
    EXPECT_EQ(saved.value("environment", std::string("prod")), env);
  }
}

// The trusted-registry offer at the end of a set-up asks with the set-up lock released: a rotation left
// pending meanwhile is cleared and said before the offer writes config.json.
TEST_F(RotationProgramTest, TheTrustedRegistryOfferClearsAStaleRotationFirst) {
  const std::string domain = "127.0.0.1%3A" + std::to_string(test::ClosedPort());
  auto program = OnTerminal({"business", "--self-managed"});
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->WaitForOutput("Domain name")) << program->Output();
  program->Type(domain + "\ny\nAda\nada@acme.example\n\nn\nn\n");
  ASSERT_TRUE(program->WaitForOutput("Add a trust registry your verifier should trust?")) << program->Output();
  testing::WriteStaleJournal(home_.Path(), "active", "did.json");
  const std::string registry = "did:web:" + domain;
  program->Type("y\n" + registry + "\n\n\n\n");
  EXPECT_EQ(program->Wait(), 0) << program->Output();
  EXPECT_THAT(program->Output(), HasSubstr("Cleared an interrupted key rotation of profile 'active': did.json"));
  EXPECT_FALSE(fs::exists(Keys() / ".rotation"));
  const config::Config after = LoadConfig();
  ASSERT_EQ(after.trust_registries.size(), 1u) << program->Output();
  EXPECT_EQ(after.trust_registries[0].did, registry);
}

// A profile added once and asked for again names what the user can do: rotate the profile, or take in keys
// that config.json lost (which then works), or choose another name.
TEST_F(RotationProgramTest, AProfileAddedAgainSaysWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  constexpr std::string_view kAnswers = "1\nhr\nhr@acme.example\nHal\n";
  ASSERT_EQ(Setup({"business", "--profile"}, kAnswers).exit_status, 0);
  const std::string document = home_.Read("did.json");
  auto again = Setup({"business", "--profile"}, kAnswers);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_THAT(again.stderr_text, HasSubstr("Error: key ID 'hr' already exists in the DID document.\n"));
  EXPECT_THAT(again.stderr_text, HasSubstr("\nProfile 'hr' exists already: give it new keys with quorvane-keytool "
                                           "--rotate hr, or add the new profile under another name.\n"));
  EXPECT_EQ(home_.Read("did.json"), document);

  // config.json without hr (restored from before the addition, say): the keys are taken in again.
  config::Config c = LoadConfig();
  c.profiles.erase("hr");
  std::erase_if(c.email_map, [](const auto& kv) { return kv.second == "hr"; });
  SaveConfig(c);
  again = Setup({"business", "--profile"}, kAnswers);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_THAT(again.stderr_text, HasSubstr("\nconfig.json names no profile 'hr', but its keys are in " +
                                           Keys("hr").native() +
                                           ": take them in as a profile with quorvane-setup business "
                                           "--reconcile-did, or add the new profile under another name.\n"));
  auto reconciled = Setup({"business", "--reconcile-did", "--no-push"}, "y\n");
  EXPECT_EQ(reconciled.exit_status, 0) << reconciled.stdout_text << reconciled.stderr_text;
  EXPECT_TRUE(LoadConfig().profiles.contains("hr"));
}

// A journal whose targets changed since it was written is older than the home: the check clears it and
// says so, leaving did.json, its history and the keys as the later writer left them.
TEST_F(RotationProgramTest, AStaleJournalNeverReplacesANewerFile) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  const std::string old_key = home_.Read("keys/active/signing.pub");
  ASSERT_NO_FATAL_FAILURE(KillAfterJournal());
  // Another program (one that knows nothing of rotations) rewrites did.json meanwhile.
  std::string newer = home_.Read("did.json");
  newer.insert(newer.rfind('}'), " ");
  home_.Write("did.json", newer);
  const bool had_history = fs::exists(home_.Path() / "did.json.vrfy.log");
  auto check = Program("quorvane-check", {});
  EXPECT_THAT(check.stdout_text,
              HasSubstr("Cleared an interrupted key rotation of profile 'active': did.json changed after the "
                        "rotation was staged, so what it staged was not put in place and the keys and did.json "
                        "are as they are now; run quorvane-keytool --rotate active again"));
  // The hand edit left the sidecar signing the document as it was: the check says so.
  EXPECT_THAT(check.stdout_text, HasSubstr("  ✗ did.json.vrfy does not sign did.json as it is now ("));
  EXPECT_EQ(home_.Read("did.json"), newer);
  EXPECT_EQ(fs::exists(home_.Path() / "did.json.vrfy.log"), had_history);
  EXPECT_EQ(home_.Read("keys/active/signing.pub"), old_key);
  EXPECT_FALSE(fs::exists(Keys() / ".rotation"));
  // Nor does a rotation sign over the document its sidecar does not sign: it would pass a change made
  // outside the suite as the organisation's own.
  auto again = Program("quorvane-keytool", {"--rotate", "active"}, "y\n");
  EXPECT_EQ(again.exit_status, 1) << again.stdout_text;
  EXPECT_THAT(again.stderr_text, HasSubstr("did.json is not the document its did.json.vrfy signs: "));
  EXPECT_EQ(home_.Read("did.json"), newer);
  EXPECT_EQ(home_.Read("keys/active/signing.pub"), old_key);
}

// A profile addition killed at each of its writes: the check finds the home as it was (no #hr anywhere, the
// addition can be run again) or with the whole addition in place (keys, did.json and config.json agree),
// and did.json's sidecar signs did.json as it is.
TEST_F(RotationProgramTest, AProfileAdditionKilledAtEachOfItsWritesIsWholeOrNotThere) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  const fs::path pristine = tmp_.Path() / "pristine";
  fs::copy(home_.Path(), pristine, fs::copy_options::recursive);
  const std::string before = home_.Read("did.json");
  constexpr std::string_view kAnswers = "1\nhr\nhr@acme.example\nHal\n";

  // Agree: config.json has hr exactly when did.json has #hr, with the key on disk; the sidecar signs did.json.
  const auto agree = [&]() -> bool {
    const std::vector<std::string> ids = MethodIds();
    const bool in_document = std::ranges::find(ids, "#hr") != ids.end();
    const config::Config c = LoadConfig();
    EXPECT_EQ(c.profiles.contains("hr"), in_document);
    if (in_document) {
      auto pub = pemio::LoadEd25519PublicKey(Keys("hr") / "signing.pub");
      EXPECT_TRUE(pub.has_value());
      auto doc = didcore::ParseDIDDocument(home_.Read("did.json"));
      for (const auto& vm : didcore::Items(doc->verification_method)) {
        if (vm.id.ends_with("#hr") && pub) {
          EXPECT_EQ(vm.public_key_multibase, multibase::EncodeKey(multibase::Kind::kEd25519, pub->bytes));
        }
      }
    } else {
      EXPECT_EQ(home_.Read("did.json"), before);
      EXPECT_FALSE(fs::exists(Keys("hr") / "signing.pem"));
    }
    auto sidecar = vrfy::Parse(home_.Path() / "did.json.vrfy");
    EXPECT_TRUE(sidecar.has_value());
    EXPECT_EQ(sidecar->payload.document_hash, *crypto::HashFile(home_.Path() / "did.json"));
    for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
      const std::string name = e.path().filename().native();
      EXPECT_FALSE(name.starts_with(".rotation") || name.ends_with(".tmp")) << e.path();
    }
    return in_document;
  };
  int whole = 0;
  int none = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    fs::remove_all(home_.Path());
    fs::copy(pristine, home_.Path(), fs::copy_options::recursive);
    auto run = Setup({"business", "--profile"}, kAnswers,
                     {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
    if (run.term_signal != SIGKILL) {
      ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
      EXPECT_TRUE(agree());
      break;
    }
    auto check = Program("quorvane-check", {});
    EXPECT_THAT(check.stdout_text, Not(HasSubstr("did.json.vrfy does not sign")));
    if (agree()) {
      ++whole;
      if (check.stdout_text.find("Interrupted Key Rotations") != std::string::npos) {
        EXPECT_THAT(check.stdout_text, HasSubstr("Finished an interrupted addition of profile 'hr'"));
        EXPECT_THAT(check.stdout_text, Not(HasSubstr("key rotation")));
      }
      // The report is of the home as the recovery left it: hr is a profile with its keys, no orphan.
      EXPECT_THAT(check.stdout_text, HasSubstr("Profile: hr (department)"));
      EXPECT_THAT(check.stdout_text, HasSubstr("Local did.json: #hr matches the local signing key"));
      EXPECT_THAT(check.stdout_text, HasSubstr("No orphan key directories"));
    } else {
      ++none;
      auto again = Setup({"business", "--profile"}, kAnswers);
      EXPECT_EQ(again.exit_status, 0) << again.stderr_text;
      EXPECT_TRUE(agree());
    }
  }
  EXPECT_GT(none, 5);
  EXPECT_GT(whole, 5);
}

// An entry at another name's staging folder that is no folder (a pipe at keys/ghost/.rotation, ghost being
// no profile) is named and blocks no rotation of another profile.
TEST_F(RotationProgramTest, APipeAtAnotherNamesStagingFolderBlocksNoRotation) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  const fs::path pipe = home_.Path() / "keys" / "ghost" / ".rotation";
  fs::create_directories(pipe.parent_path());
  test::MakePipe(pipe);
  const std::string old_key = home_.Read("keys/active/signing.pub");
  auto run = Program("quorvane-keytool", {"--rotate", "active"}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  " + pipe.native() + " is not a staging folder but a pipe: no writer "
                                                                "made it, so it is left alone; remove it"));
  EXPECT_NE(home_.Read("keys/active/signing.pub"), old_key);
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// What killed writers leave (a backup's temporary archive, a copy of private keys; temporary copies of
// did.json, its backup and config.json) is removed by the next writer, which says so; a temporary file a
// writer still holds stays, and the check removes it once nobody does.
TEST_F(RotationProgramTest, LeftoversOfKilledWritersAreRemovedAndSaid) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  const std::vector<fs::path> left = {
      home_.Write("keys/backup/.quorvane_profile_backup_ab12CD.tmp", "a copy of private keys"),
      home_.Write(".did.json.backup.7.tmp", "half a backup"),
      home_.Write(".config.json.3.tmp", "half a config"),
      home_.Write("keys/active/.signing.pem.5.tmp", "half a key"),
  };
  const fs::path held = home_.Write(".did.json.9.tmp", "being written");
  std::optional<test::FlockHold> writer(std::in_place, held);
  auto run = Setup({"--active", "active"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  for (const fs::path& path : left) {
    EXPECT_THAT(run.stdout_text, HasSubstr("  Removed " + path.native() + ", left by an interrupted run\n"));
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_THAT(run.stdout_text, Not(HasSubstr(held.native())));
  EXPECT_TRUE(fs::exists(held));

  writer.reset();
  auto check = Program("quorvane-check", {});
  EXPECT_THAT(check.stdout_text, HasSubstr("Removed " + held.native() + ", left by an interrupted run"));
  EXPECT_FALSE(fs::exists(held));
}

// At the largest home the size limit admits, every profile can still be rotated (after a compromise, all of
// them): the addition that would take the room a rotation of every key needs is refused and says so,
// leaving config.json and did.json as they were, and the check warns well before.
TEST_F(RotationProgramTest, ARotationOfEveryProfileStaysPossibleAtTheSizeLimit) {
  ASSERT_NO_FATAL_FAILURE(SetUpOrganisation());
  // The organisation's document filled with retired keys to a few profiles below the limit, signed again
  // as the organisation signs it.
  auto doc = didcore::ParseDIDDocument(home_.Read("did.json"));
  ASSERT_TRUE(doc.has_value());
  didcore::VerificationMethod retired = didcore::Items(doc->verification_method).front();
  retired.deactivated = "2026-01-01T00:00:00Z";
  const auto with_history = [&](std::size_t n) {
    didcore::DIDDocument filled = *doc;
    for (std::size_t i = 0; i < n; ++i) {
      retired.id = doc->id + "#old" + std::to_string(i);
      filled.key_history.push_back(retired);
    }
    return filled;
  };
  const std::size_t base = didcore::FullyRotatedSize(*doc);
  const std::size_t per_entry = (didcore::FullyRotatedSize(with_history(100)) - base) / 100;
  const std::size_t target = didcore::kMaxDocumentBytes - 40'000 - base;  // room for a few more profiles
  const didcore::DIDDocument filled = with_history(target / per_entry);
  auto bytes = didcore::DocumentFileBytes(filled);
  ASSERT_TRUE(bytes.has_value());
  home_.Write("did.json", *bytes);
  auto key = pemio::LoadEd25519PrivateKey(Keys() / "signing.pem");
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(setup::SignDidJson(home_.Path() / "did.json", static_cast<std::int64_t>(bytes->size()),
                                 {.did = doc->id, .key_id = "active", .private_key = std::move(*key)})
                  .has_value());

  auto check = Program("quorvane-check", {});
  EXPECT_THAT(check.stdout_text, HasSubstr("did.json leaves "));
  EXPECT_THAT(check.stdout_text, HasSubstr(" bytes beyond a rotation of every key it holds ("));

  std::vector<std::string> profiles = {"active"};
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 40);
    const std::string name = "dept" + std::to_string(i);
    const std::string config_before = home_.Read("config.json");
    const std::string document_before = home_.Read("did.json");
    auto add = Setup({"business", "--profile"}, "1\n" + name + "\n" + name + "@acme.example\nDee\n");
    if (add.exit_status != 0) {
      EXPECT_THAT(add.stderr_text, HasSubstr("profile '" + name + "' cannot be added: it would leave did.json no "
                                             "room to rotate the keys of every profile once (that would make it "));
      EXPECT_EQ(home_.Read("config.json"), config_before);
      EXPECT_EQ(home_.Read("did.json"), document_before);
      EXPECT_FALSE(fs::exists(Keys(name)));
      break;
    }
    profiles.push_back(name);
  }
  EXPECT_GE(profiles.size(), 3u);
  // Every profile rotated, the organisation's first: none is refused for the size.
  for (const std::string& name : profiles) {
    auto rotated = Program("quorvane-keytool", {"--rotate", name, "--rotation-reason", "key-compromise"}, "y\n");
    EXPECT_EQ(rotated.exit_status, 0) << name << "\n" << rotated.stdout_text << rotated.stderr_text;
  }
}

}  // namespace
}  // namespace quorvane::setupcli
