// What a member's sync installs, as a user runs it: the built quorvane-setup on a member's machine (the
// enrolment-service double and nginx), against a service that sends old grants again, names profiles this
// identity never installed, or loses the pass to a kill.
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/files.h"
#include "platform/text/time.h"
#include "test/member_machine.h"
#include "test/temp_dir.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Bytes is a file's content, empty when it cannot be read.
std::string Bytes(const fs::path& path) { return files::ReadFile(path).value_or(std::string()); }

constexpr std::string_view kKeyFiles[] = {"signing.pem", "signing.pub", "encryption.pem",
                                          "encryption.pub", "signing_pq.pem", "signing_pq.pub"};

class GrantInstallProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = test::MemberMachine::Start();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    machine_ = std::move(*m);
    ASSERT_TRUE(machine_->WriteConfig());
  }
  test::RunResult Program(std::string_view program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env = machine_->Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return test::Run(test::ProgramPath(std::string(program)), args, test::EnvVars(env));
  }
  test::RunResult Sync(const std::vector<std::string>& extra_env = {}) const {
    return Program("quorvane-setup", {"--sync", "--force"}, extra_env);
  }
  test::KeySet Grant(const test::GrantSpec& wanted) {
    auto granted = machine_->Grant(wanted);
    EXPECT_TRUE(granted.has_value()) << granted.error().Text();
    return granted ? *granted : test::KeySet{};
  }
  test::EnrolmentDouble& Enrolment() const { return machine_->Enrolment(); }
  const fs::path& Home() const { return machine_->Home().Path(); }
  config::Config Config() const {
    auto cfg = config::Load(Home() / config::kConfigFileName);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    return cfg ? *cfg : config::Config{};
  }
  std::int64_t GrantVersion(const std::string& profile) const {
    const config::Config cfg = Config();
    auto it = cfg.profiles.find(profile);
    return it == cfg.profiles.end() ? 0 : it->second.grant_version;
  }
  // GrantOf is the grant of `profile` at `version` as the service holds it now, to be sent again later.
  test::EnrolGrant GrantOf(std::string_view profile, std::int64_t version) const {
    for (const test::EnrolGrant& g : Enrolment().Grants(std::string(test::kBusiness), std::string(test::kMemberUUID))) {
      if (g.profile == profile && g.version == version) {
        return g;
      }
    }
    ADD_FAILURE() << "no grant " << profile << "@" << version;
    return {};
  }
  // SendOnly makes `grant`, in `state`, the one grant of the member's next answer.
  void SendOnly(test::EnrolGrant grant, std::string state) const {
    Enrolment().ClearGrants(std::string(test::kBusiness), std::string(test::kMemberUUID));
    grant.state = std::move(state);
    Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID), std::move(grant));
  }
  // KeysAre gives whose keys keys/<profile> holds: the number (from 1) of the set in `sets` every key file of
  // which it holds byte for byte, 0 for a mix of sets or none.
  int KeysAre(std::string_view profile, const std::vector<test::KeySet>& sets) const {
    const fs::path folder = Home() / "keys" / std::string(profile);
    for (std::size_t i = 0; i < sets.size(); ++i) {
      bool all = true;
      for (std::string_view file : kKeyFiles) {
        const fs::path theirs = sets[i].dir / file;
        all = all && fs::exists(folder / file) == fs::exists(theirs) &&
              (!fs::exists(theirs) || Bytes(folder / file) == Bytes(theirs));
      }
      if (all) {
        return static_cast<int>(i) + 1;
      }
    }
    return 0;
  }
  fs::path StateFile() const { return Home() / "identities" / std::string(test::kMemberIdentity) / "sync-state.json"; }

  std::unique_ptr<test::MemberMachine> machine_;
};

// WaitForTheSecondAfter waits until the clock shows a later second than `rfc3339` (whole seconds).
void WaitForTheSecondAfter(std::string_view rfc3339) {
  auto at = text::ParseRFC3339(rfc3339);
  ASSERT_TRUE(at.has_value()) << at.error();
  while (text::Time::Now() < at->Add(std::chrono::seconds(1))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// With the state file gone or unreadable, what the service sends again cannot take the machine back: an older
// version than the one installed is not installed, and a revoked version comes back only when the
// administrator grants it anew.
TEST_F(GrantInstallProgramTest, AGrantSentAgainAfterTheStateIsLostTakesNothingBack) {
  // Version 2 grants the same keys again, so that version 1 still matches what the organisation publishes
  // and only this machine's memory can refuse it.
  const test::KeySet keys = Grant({.name = "sales"});
  ASSERT_EQ(Sync().exit_status, 0);
  const test::EnrolGrant first = GrantOf("sales", 1);
  Grant({.name = "sales", .version = 2, .keys = keys});
  auto run = Sync();
  ASSERT_THAT(run.stdout_text, HasSubstr("  Installed shared profile: sales@2\n"));
  const test::EnrolGrant second = GrantOf("sales", 2);
  const auto installed = machine_->Snapshot();

  for (const bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "state file unreadable" : "state file gone");
    if (unreadable) {
      machine_->Home().Write("identities/acme/sync-state.json", "{not json");
    } else {
      fs::remove(StateFile());
    }
    SendOnly(first, "pending");
    Enrolment().ClearRequests();
    run = Sync();
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("Installed shared profile")));
    EXPECT_EQ(machine_->Snapshot(), installed);
    EXPECT_EQ(GrantVersion("sales"), 2);
    EXPECT_TRUE(Enrolment().Requests(test::EnrolRoute::kMemberGrant).empty());  // version 2 is here: not fetched
  }

  // Version 2 is revoked and removed; the state goes again, and the service sends both old grants again.
  SendOnly(second, "revoked");
  run = Sync();
  ASSERT_THAT(run.stdout_text, HasSubstr("  Removed shared profile: sales\n"));
  const config::Config after_removal = Config();
  const auto& revoked = after_removal.Identity("acme")->member->revoked_grants;
  ASSERT_EQ(revoked.count("sales"), 1u);
  EXPECT_EQ(revoked.at("sales").version, 2);
  const auto removed = machine_->Snapshot();
  const std::string refusal = "version 2 of profile \"sales\" was revoked on this machine (" +
                              revoked.at("sales").revoked_at + "); only a grant made since is installed";
  for (const test::EnrolGrant& old : {second, first}) {
    SCOPED_TRACE("version " + std::to_string(old.version) + " sent again");
    fs::remove(StateFile());
    SendOnly(old, "pending");
    run = Sync();
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [sales@" + std::to_string(old.version) +
                                           " (failed: " + refusal + ")]\n"));
    EXPECT_EQ(machine_->Snapshot(), removed);
  }

  // The administrator grants version 2 again (its keys sealed anew, after the revocation): it is installed.
  WaitForTheSecondAfter(revoked.at("sales").revoked_at);
  Enrolment().ClearGrants(std::string(test::kBusiness), std::string(test::kMemberUUID));
  Grant({.name = "sales", .version = 2, .keys = keys});
  run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Installed shared profile: sales@2\n"));
  EXPECT_EQ(KeysAre("sales", {keys}), 1);
  EXPECT_EQ(Config().Identity("acme")->member->revoked_grants.count("sales"), 0u);
}

// A pass killed at each of its writes while it installs a new version of a grant leaves the old keys or the
// new ones, never some of each, once the next command has run: before the journal nothing has changed, after
// it quorvane-check or the next pass puts the rest in place.
TEST_F(GrantInstallProgramTest, APassKilledAtAnyWriteLeavesTheOldKeysOrTheNewOnes) {
  const test::KeySet v1 = Grant({.name = "sales", .pq = true});
  ASSERT_EQ(Sync().exit_status, 0);
  ASSERT_EQ(KeysAre("sales", {v1}), 1);
  test::TempDir saved;
  const fs::path pristine = saved.Path() / "home";
  fs::copy(Home(), pristine, fs::copy_options::recursive);
  const test::KeySet v2 = Grant({.name = "sales", .version = 2, .pq = true});
  const fs::path keys = Home() / "keys" / "sales";
  const auto holds = [&](int version) {
    EXPECT_EQ(KeysAre("sales", {v1, v2}), version);
    EXPECT_EQ(GrantVersion("sales"), version);
  };
  const auto said = [](bool journal) {
    return journal ? "Finished an interrupted installation of shared profile 'sales': its keys, did.json and "
                     "config.json are in place"
                   : "Cleared an interrupted installation of shared profile 'sales': it had put nothing in place";
  };

  int before_journal = 0;
  int after_journal = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    fs::remove_all(Home());
    fs::copy(pristine, Home(), fs::copy_options::recursive);
    auto run = Sync({std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
    if (run.term_signal != SIGKILL) {
      ASSERT_EQ(run.exit_status, 0) << run.stderr_text;  // the whole installation made fewer writes than n
      holds(2);
      break;
    }
    const bool journal = fs::exists(keys / ".rotation" / "journal.json") || fs::exists(keys / ".rotation-done");
    const bool staged = journal || fs::exists(keys / ".rotation");
    if (!staged) {
      holds(2);  // killed after its last removal: nothing was left to do
    } else if (!journal) {
      holds(1);
    }
    (journal ? after_journal : before_journal) += staged ? 1 : 0;
    // A reader of the profile's keys before anything finishes the pass: it signs with one whole set, or,
    // while the moves are under way or left midway, uses none of them and says so.
    {
      const fs::path document = saved.Path() / "letter.txt";
      files::WriteFileAtomic(document, "a letter\n", 0644).value();
      fs::remove(document.native() + ".vrfy");
      auto sign = Program("quorvane-sign", {document.native(), "--no-timestamp", "--profile", "sales"});
      if (fs::exists(keys / ".rotation" / "journal.json")) {  // moves under way: the set may be mixed
        EXPECT_EQ(sign.exit_status, 1) << sign.stdout_text;
        EXPECT_THAT(sign.stderr_text + sign.stdout_text, HasSubstr("/keys/sales are being replaced"));
        EXPECT_FALSE(fs::exists(document.native() + ".vrfy"));
      } else if (sign.exit_status == 0) {
        EXPECT_NE(KeysAre("sales", {v1, v2}), 0) << "signed with a mixed key set";
      }
    }
    if (n % 2 == 1) {  // quorvane-check comes first
      auto check = Program("quorvane-check", {});
      if (staged) {
        EXPECT_THAT(check.stdout_text, HasSubstr(said(journal)));
      }
      holds(journal || !staged ? 2 : 1);
    }
    auto again = Sync();
    ASSERT_EQ(again.exit_status, 0) << again.stderr_text;
    if (n % 2 == 0 && staged) {
      EXPECT_THAT(again.stdout_text, HasSubstr("  " + std::string(said(journal))));
    }
    holds(2);
    for (const auto& entry : fs::directory_iterator(keys)) {
      EXPECT_FALSE(entry.path().filename().native().starts_with(".rotation")) << entry.path();
    }
  }
  // config.json, six key files and did.json are staged before the journal; eight moves follow it.
  EXPECT_GE(before_journal, 8);
  EXPECT_GE(after_journal, 8);
}

// A profile this identity did not install is never replaced or removed by its grants: the shared profile this
// machine administers (registered under no identity) and a profile without a key type (an organisation's).
TEST_F(GrantInstallProgramTest, AProfileThisIdentityDidNotInstallIsLeftAlone) {
  config::Config c = machine_->MemberConfig();
  for (const std::string name : {"finance", "ops"}) {
    const fs::path folder = Home() / "keys" / name;
    c.profiles[name] = config::Profile{.did = machine_->ProfileDid(name),
                                       .key_type = name == "finance" ? "shared" : "",
                                       .key_id = name,
                                       .private_key_path = (folder / "signing.pem").native()};
    for (std::string_view file : kKeyFiles) {
      machine_->Home().Write("keys/" + name + "/" + std::string(file), "the administrator's own key");
    }
  }
  ASSERT_TRUE(machine_->WriteConfig(c));
  const auto before = machine_->Snapshot();
  const std::string finance = R"(profile "finance" on this machine is a shared profile of its own (under no )"
                              R"(identity), not a grant; leaving it alone)";
  const std::string ops = R"(profile "ops" on this machine is org (no key type given), not a shared grant; )"
                          R"(leaving it alone)";

  Grant({.name = "finance"});
  Grant({.name = "ops"});
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  Pending grants: [finance@1 (failed: " + finance + ") ops@1 (failed: " + ops + ")]\n"));
  EXPECT_EQ(machine_->Snapshot(), before);

  for (const std::string name : {"finance", "ops"}) {
    Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID),
                         {.profile = name, .version = 1, .state = "revoked"});
  }
  run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  remove finance: " + finance + "\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  remove ops: " + ops + "\n"));
  EXPECT_EQ(machine_->Snapshot(), before);
}

// An address is one address whatever its case, as a look-up reads it: a grant carrying the member's own in
// capitals takes it over no more than one carrying it as written.
TEST_F(GrantInstallProgramTest, AnAddressInOtherCapitalsIsStillTheMembersOwn) {
  Grant({.name = "sales", .emails = {"ALICE@Acme.Test", "Sales@acme.test"}});
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  Note: ALICE@Acme.Test already stands for profile alice; not mapped to sales\n"));
  const config::Config cfg = Config();
  EXPECT_FALSE(cfg.email_map.contains("ALICE@Acme.Test"));
  EXPECT_EQ(cfg.email_map.at("Sales@acme.test"), "sales");
  auto found = config::FindProfile(cfg, "alice@acme.test");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "alice");
}

}  // namespace
}  // namespace quorvane::setupcli
