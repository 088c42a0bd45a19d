// The staged rotation's recovery on its own: a rotation that ends while a recovery waits for the set-up lock
// is no failure.
#include "internal/setup/staged_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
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

}  // namespace
}  // namespace quorvane::setup
