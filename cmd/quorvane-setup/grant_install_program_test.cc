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
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/setup/staged_rotation.h"
#include "internal/verifier/verifier.h"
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
// new ones, never some of each, to every reader and once the next command has run: before the journal
// nothing has changed; after it, the first reader of the profile's keys (quorvane-sign, quorvane-decrypt)
// puts the rest in place and reads one whole set, and quorvane-check or the next pass finishes what is left.
TEST_F(GrantInstallProgramTest, APassKilledAtAnyWriteLeavesTheOldKeysOrTheNewOnes) {
  const test::KeySet v1 = Grant({.name = "sales", .pq = true});
  ASSERT_EQ(Sync().exit_status, 0);
  ASSERT_EQ(KeysAre("sales", {v1}), 1);
  test::TempDir saved;
  const fs::path pristine = saved.Path() / "home";
  fs::copy(Home(), pristine, fs::copy_options::recursive);
  // A letter encrypted to the profile as published before the new version and after it.
  const std::string letter_text = "a letter for sales\n";
  const fs::path letter = saved.Path() / "letter.txt";
  ASSERT_TRUE(files::WriteFileAtomic(letter, letter_text, 0644).has_value());
  std::vector<fs::path> sealed;
  const auto seal = [&] {
    const fs::path folder = saved.Path() / ("to-v" + std::to_string(sealed.size() + 1));
    fs::create_directories(folder);
    sealed.push_back(folder / "letter.txt.enc");
    auto encrypted = Program("quorvane-encrypt", {letter.native(), machine_->ProfileDid("sales"), "--out",
                                                  sealed.back().native(), "--no-tui"});
    ASSERT_EQ(encrypted.exit_status, 0) << encrypted.stdout_text << encrypted.stderr_text;
  };
  ASSERT_NO_FATAL_FAILURE(seal());
  const test::KeySet v2 = Grant({.name = "sales", .version = 2, .pq = true});
  ASSERT_NO_FATAL_FAILURE(seal());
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
  int moves_left = 0;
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
    const bool moving = fs::exists(keys / ".rotation" / "journal.json");  // moves under way when it was killed
    const bool journal = moving || fs::exists(keys / ".rotation-done");
    const bool staged = journal || fs::exists(keys / ".rotation");
    if (!staged) {
      holds(2);  // killed after its last removal: nothing was left to do
    } else if (!journal) {
      holds(1);
    }
    (journal ? after_journal : before_journal) += staged ? 1 : 0;
    moves_left += moving ? 1 : 0;
    const int whole = journal || !staged ? 2 : 1;  // the set every reader must use

    // The readers of the profile's keys before anything else runs, one or the other first: the first one
    // finishes moves left midway, saying so, and both use one whole set, the one did.json names.
    const auto sign = [&] {
      fs::remove(letter.native() + ".vrfy");
      auto signed_run = Program("quorvane-sign", {letter.native(), "--no-timestamp", "--profile", "sales"});
      EXPECT_EQ(signed_run.exit_status, 0) << signed_run.stdout_text << signed_run.stderr_text;
      EXPECT_EQ(KeysAre("sales", {v1, v2}), whole) << "signed with a mixed key set";
      auto document = didcore::ParseDIDDocument(Bytes(Home() / "public" / "sales" / "did.json"));
      auto hash = crypto::HashFile(letter);
      EXPECT_TRUE(document.has_value() && hash.has_value());
      if (document && hash) {
        const auto verified = verifier::VerifyProofs(Bytes(letter.native() + ".vrfy"), *document, *hash);
        EXPECT_TRUE(verified.ok()) << "against the profile's did.json: " << verified.error->Text();
      }
      return signed_run;
    };
    const auto decrypt = [&] {
      const fs::path out = saved.Path() / ("opened-" + std::to_string(n));
      fs::create_directories(out);
      auto opened = Program("quorvane-decrypt", {sealed[whole - 1].native(), "--profile", "sales", "--out",
                                                 out.native(), "--no-tui"});
      EXPECT_EQ(opened.exit_status, 0) << opened.stdout_text << opened.stderr_text;
      EXPECT_EQ(Bytes(out / "letter.txt"), letter_text) << opened.stdout_text;
      return opened;
    };
    const test::RunResult first = n % 2 == 1 ? sign() : decrypt();
    const test::RunResult second = n % 2 == 1 ? decrypt() : sign();
    if (moving) {
      EXPECT_THAT(first.stdout_text, HasSubstr("  " + std::string(said(true)) + "\n"));
      EXPECT_FALSE(fs::exists(keys / ".rotation")) << "finished by the first reader";
    }
    EXPECT_THAT(second.stdout_text, Not(HasSubstr("interrupted")));
    holds(whole);

    // What the readers left alone (staged before the journal, or every move made) is finished or cleared
    // by the check or by the next pass.
    const bool left = staged && !moving;
    if (n % 2 == 1) {  // quorvane-check comes first
      auto check = Program("quorvane-check", {});
      if (left) {
        EXPECT_THAT(check.stdout_text, HasSubstr(said(journal)));
      }
      holds(journal || !staged ? 2 : 1);
    }
    auto again = Sync();
    ASSERT_EQ(again.exit_status, 0) << again.stderr_text;
    if (n % 2 == 0 && left) {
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
  EXPECT_GE(moves_left, 8);  // killed with moves to make: the first reader made them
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
