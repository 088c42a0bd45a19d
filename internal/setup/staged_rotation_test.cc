// The staged rotation's recovery on its own: a rotation that ends while a recovery waits for the set-up lock
// is no failure.
#include "internal/setup/staged_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "internal/config/lock.h"
#include "test/temp_dir.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

// The recovery lists the staging folder, then waits for the lock the rotation holds; the rotation puts
// everything in place, removes its folder and ends. Whichever of the two the recovery saw first, it reports
// nothing to finish and no failure.
TEST(StagedRotationTest, ARotationThatEndsWhileTheRecoveryWaitsIsNoFailure) {
  test::TempDir home;
  for (int round = 0; round < 20; ++round) {
    const fs::path folder = home.Path() / "keys" / "acme" / std::string(kRotationDirName);
    fs::create_directories(folder);
    home.Write("keys/acme/.rotation/journal.json", R"({"profile":"acme","moves":[]})");
    std::optional<config::SetupLock> rotation;
    {
      auto taken = config::SetupLock::Take(home.Path());
      ASSERT_TRUE(taken.has_value()) << taken.error().Text();
      rotation.emplace(std::move(*taken));
    }
    auto recovery = std::async(std::launch::async, [&] {
      return RecoverRotations(home.Path(), nullptr, std::chrono::seconds(30));
    });
    std::this_thread::yield();
    fs::remove_all(folder);
    rotation.reset();
    const std::vector<Recovery> found = recovery.get();
    for (const Recovery& r : found) {
      EXPECT_NE(r.outcome, Recovery::Outcome::kFailed) << Describe(r);
    }
  }
}

// What a recovery says is one line on the terminal: a path, a profile or an error text with a control
// character in it is shown escaped, for every kind of rotation and outcome that names one, and the line the
// report writes stays one line.
TEST(StagedRotationTest, ARecoveryIsReportedOnOneSafeLine) {
  const std::string hostile = "x\n[OK] forged\x1b[2J";
  for (const auto kind : {StagedRotation::Kind::kRotation, StagedRotation::Kind::kAddition,
                          StagedRotation::Kind::kDocument}) {
    for (const auto outcome : {Recovery::Outcome::kFinished, Recovery::Outcome::kStale, Recovery::Outcome::kFailed,
                               Recovery::Outcome::kUnderWay}) {
      const Recovery r{.profile = hostile, .kind = kind, .outcome = outcome, .archive = hostile, .error = errors::New(hostile),
                       .changed = hostile, .moves_made = 1, .moves = 2, .cleared = true};
      const std::string said = Describe(r);
      SCOPED_TRACE(said);
      EXPECT_EQ(said.find_first_of("\n\x1b"), std::string::npos);
      EXPECT_NE(said.find("x\\n[OK] forged\\x1b[2J"), std::string::npos);
    }
  }
  std::ostringstream out;
  const Recovery stale{.profile = hostile, .outcome = Recovery::Outcome::kStale, .changed = hostile};
  ASSERT_TRUE(ReportRecoveries({stale}, out).has_value());
  EXPECT_EQ(std::ranges::count(out.str(), '\n'), 1) << out.str();
}

}  // namespace
}  // namespace quorvane::setup
