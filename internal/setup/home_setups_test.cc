// The set-ups' own contract, apart from either front end: the progress sink hears of the installation
// before its first step, the set-up lock is refused when another set-up ran since the questions, and a
// removal says what it kept.
#include "internal/setup/home_setups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/console/progress.h"
#include "internal/setup/answer_checks.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::setup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Each test runs against a temporary home of its own. home_ has to be declared first: members are
// initialised in declaration order, and the ScopedEnv members that follow take their paths from
// it.
class HomeSetupsTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  test::ScopedEnv quorvane_home_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv user_home_{"HOME", home_.UserHome().c_str()};
  test::ScopedEnv environment_{"QUORVANE_ENV", nullptr};

  // A new organisation profile whose id, "active", is also the folder below keys that the tests
  // look into. No API token or customer id is given, and Setup::Install pushes to the enrolment
  // service only when both are set.
  static SelfManagedSetUp Organisation() {
    return {.info = {.domain = "example.test",
                     .display_name = "Ada Admin",
                     .email = "ada@example.test",
                     .did = "did:web:example.test",
                     .key_type = std::string(kKeyTypeOrg),
                     .profile_id = "active",
                     .is_new_did = true},
            // example.test never resolves: the set-up was told nothing is published there
            .nothing_published = true};
  }
};

// Recorder is a progress sink that records what a set-up told it, in order.
struct Recorder {
  // A Recorder is handed to the set-ups as their sink.
  operator const console::Progress&() const { return sink_; }

  std::ostringstream steps_;
  std::ostringstream recovery_;
  int installing_ = 0;
  std::string steps_before_installing_;
  // sink_ comes after the streams and counters because it refers to them. The callback holds
  // `this`, so a Recorder must stay where it was made for as long as a set-up may call its sink.
  const console::Progress sink_{.out = steps_, .recovery = recovery_, .installing = [this] {
                                  ++installing_;
                                  // A snapshot at the moment of the call: a step reported earlier
                                  // would already be in steps_ and show up here.
                                  steps_before_installing_ = steps_.str();
                                }};
};

TEST_F(HomeSetupsTest, TheSinkHearsOfTheInstallationBeforeItsFirstStep) {
  Recorder progress;
  auto installed = SetUpSelfManaged(Organisation(), progress);
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  // The count must be checked too: steps_before_installing_ starts out empty, so the next check
  // alone would also pass if the callback had never run.
  EXPECT_EQ(progress.installing_, 1);
  EXPECT_EQ(progress.steps_before_installing_, "");
  EXPECT_THAT(progress.steps_.str(), HasSubstr("  Generating Ed25519 signing key...\n"));
  EXPECT_TRUE(fs::exists(home_.Path() / "keys" / "active" / "signing.pem"));
  EXPECT_EQ(installed->td, home_.Path());
}

TEST_F(HomeSetupsTest, ASetUpThatRanSinceTheQuestionsRefusesTheLockAndWritesNothing) {
  // The state as it was when the questions were asked, taken before the other set-up runs.
  auto seen = config::ObserveSetups(home_.Path());
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  {
    // The inner block ends the other lock's lifetime before the request is made, so the refusal
    // comes from the outdated observation and not from a lock still held.
    auto other = config::SetupLock::Take(home_.Path());  // another set-up, begun and ended meanwhile
    ASSERT_TRUE(other.has_value()) << other.error().Text();
  }
  SelfManagedSetUp request = Organisation();
  // The request only points at the observation, so `seen` must outlive the call to
  // SetUpSelfManaged.
  request.lock.seen = &*seen;
  Recorder progress;
  auto installed = SetUpSelfManaged(request, progress);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(progress.installing_, 0);
  EXPECT_FALSE(fs::exists(home_.Path() / "keys"));
  EXPECT_FALSE(fs::exists(home_.Path() / "config.json"));
}

TEST_F(HomeSetupsTest, RemovalSaysWhatItKept) {
  // In the last case the profile is called "..", and keys/.. is the home itself, so deleting by
  // that name would take everything. The entry leaves config.json while both folders stay.
  const struct {
    std::string_view name;
    std::string profile;
    bool keep_user_documents;
    bool user_folder_stays;
    bool folders_kept;
  } kCases[] = {
      {"professional's document goes with the menu", "pro", false, false, false},
      {"and stays from the command line", "pro", true, true, false},
      {"a name that is no folder deletes nothing", "..", false, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.version = "3.5";
    cfg.profiles[c.profile] = {.did = "did:web:users.x:user:pro", .key_type = std::string(kKeyTypeIndividual)};
    // A second profile, so that exactly one is left after the removal; that is the case in which
    // ForgetProfile makes the remaining one active instead of none.
    cfg.profiles["active"] = {.did = "did:web:example.test", .key_type = std::string(kKeyTypeOrg)};
    cfg.active_profile = c.profile;
    ASSERT_TRUE(config::Save(cfg, home_.Path() / "config.json").has_value());
    // The folders are called "pro" in every case, so for ".." they are bystanders that must
    // survive.
    home_.Write("keys/pro/signing.pem", "key");
    home_.Write("user/pro/did.json", "{}");
    Recorder progress;
    auto removed = RemoveProfile({.name = c.profile, .keep_user_documents = c.keep_user_documents}, progress);
    ASSERT_TRUE(removed.has_value()) << removed.error().Text();
    EXPECT_EQ(removed->now_active, std::optional<std::string>("active"));
    EXPECT_EQ(removed->folders_kept.has_value(), c.folders_kept);
    EXPECT_EQ(fs::exists(home_.Path() / "keys" / "pro"), c.folders_kept);
    EXPECT_EQ(fs::exists(home_.Path() / "user" / "pro"), c.user_folder_stays);
    auto saved = config::Load(home_.Path() / "config.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->profiles.contains(c.profile));
    // Some cases leave folders behind; clearing them lets the next case start from the same home.
    // config.json needs no clearing, as Save writes it anew.
    fs::remove_all(home_.Path() / "keys");
    fs::remove_all(home_.Path() / "user");
  }
  Recorder progress;
  auto missing = RemoveProfile({.name = "nobody"}, progress);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), StartsWith("profile 'nobody' not found"));
}

TEST(ProfileLabelTest, ALowerCaseLetterThenLettersAndDigits) {
  for (std::string_view label : {"a", "hr", "team2", "z9z"}) {
    EXPECT_TRUE(IsProfileLabel(label)) << label;
  }
  // Each label breaks the rule in its own way: nothing at all, a digit or capital first, a
  // separator inside, a letter outside ASCII, and a valid "a" followed by a line break.
  for (std::string_view label : {"", "2team", "Hr", "h-r", "h r", "h.r", "é", "a\n"}) {
    EXPECT_FALSE(IsProfileLabel(label)) << label;
  }
}

}  // namespace
}  // namespace quorvane::setup
