#include "internal/config/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/atomic_file.h"
#include "test/testing.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

const fs::path kHelper = QUORVANE_LOCK_HELPER;

// SetAge sets the modification time to exactly `age` before now (no rounding that would age it further).
void SetAge(const fs::path& p, std::chrono::seconds age) {
  timespec then{};
  ::clock_gettime(CLOCK_REALTIME, &then);
  then.tv_sec -= age.count();
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string LockedText(const fs::path& dir) {
  return "config.json is locked by another Quorvane process (" + (dir / ".quorvane.lock").native() +
         "); try again shortly";
}

class WithLockTest : public ::testing::Test {
 protected:
  fs::path LockPath() const { return home_.Path() / ".quorvane.lock"; }
  test::TempHome home_;
};

TEST_F(WithLockTest, HoldsTheLockFileOnlyDuringTheOperation) {
  bool ran = false;
  auto done = WithLock(home_.Path(), 5s, [&]() -> errors::Status {
    ran = true;
    struct stat st{};
    EXPECT_EQ(::stat(LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(home_.Read(".quorvane.lock"),
                MatchesRegex(std::to_string(::getpid()) +
                             " [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"));
    return {};
  });
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(WithLockTest, GivesTheOperationsErrorAndRemovesTheLock) {
  auto done =
      WithLock(home_.Path(), 5s, [] { return errors::Status(errors::Fail("failed to write config.json")); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "failed to write config.json");
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(WithLockTest, RemovesTheLockWhenTheOperationThrows) {
  EXPECT_THROW(WithLock(home_.Path(), 5s, []() -> errors::Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_TRUE(WithLock(home_.Path(), 0ms, [] { return errors::Status(); }).has_value());
}

TEST_F(WithLockTest, StaleLockIsTakenOverAtOnce) {
  home_.Write(".quorvane.lock", "4242 2020-01-01T00:00:00Z\n");
  SetAge(LockPath(), 121s);
  bool ran = false;
  // A zero time-out allows one attempt: only an immediate takeover lets the operation run.
  auto done = WithLock(home_.Path(), 0ms, [&] {
    ran = true;
    EXPECT_THAT(home_.Read(".quorvane.lock"), MatchesRegex(std::to_string(::getpid()) + " .*Z\n"));
    return errors::Status();
  });
  EXPECT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(WithLockTest, FreshLockHeldPastTheDeadlineFails) {
  home_.Write(".quorvane.lock", "4242 2020-01-01T00:00:00Z\n");
  SetAge(LockPath(), 119s);
  const auto before = fs::last_write_time(LockPath());
  bool ran = false;
  auto done = WithLock(home_.Path(), 300ms, [&] {
    ran = true;
    return errors::Status();
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), LockedText(home_.Path()));
  EXPECT_FALSE(ran);
  // Nothing changed: the other holder's lock is still there as it was.
  EXPECT_EQ(home_.Read(".quorvane.lock"), "4242 2020-01-01T00:00:00Z\n");
  EXPECT_EQ(fs::last_write_time(LockPath()), before);
}

TEST_F(WithLockTest, StaleLockThatCannotBeRemovedStillEndsAtTheDeadline) {
  home_.Write(".quorvane.lock/inside", "x");  // a non-empty directory: unlink fails every time
  SetAge(LockPath(), 3600s);
  bool ran = false;
  auto done = WithLock(home_.Path(), 300ms, [&] {
    ran = true;
    return errors::Status();
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), LockedText(home_.Path()));
  EXPECT_FALSE(ran);
}

TEST_F(WithLockTest, UnexpectedCreationFailureIsWrapped) {
  const fs::path missing = home_.Path() / "absent";
  auto done = WithLock(missing, 5s, [] { return errors::Status(); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "failed to take config lock");
  EXPECT_EQ(done.error().Text(), "failed to take config lock: open " + (missing / ".quorvane.lock").native() +
                                     ": no such file or directory");
  EXPECT_TRUE(errors::IsNotExist(done.error()));
}

TEST_F(WithLockTest, IsNotReentrant) {
  auto done = WithLock(home_.Path(), 5s, [&] {
    auto inner = WithLock(home_.Path(), 200ms, [] { return errors::Status(); });
    EXPECT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().Text(), LockedText(home_.Path()));
    EXPECT_TRUE(fs::exists(LockPath()));  // the failed inner call leaves the outer lock alone
    return errors::Status();
  });
  EXPECT_TRUE(done.has_value());
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(WithLockTest, ReleaseLeavesASuccessorsLockAlone) {
  // The operation outlives the stale limit, so another task takes the lock over. Leaving, the first holder
  // must not delete the successor's lock file, or a third writer could join the successor.
  std::promise<void> successor_inside, first_left;
  std::thread successor;
  auto done = WithLock(home_.Path(), 5s, [&] {
    SetAge(LockPath(), 200s);
    successor = std::thread([&] {
      auto taken = WithLock(home_.Path(), 5s, [&] {
        successor_inside.set_value();
        first_left.get_future().wait();
        EXPECT_TRUE(fs::exists(LockPath()));
        auto third = WithLock(home_.Path(), 0ms, [] { return errors::Status(); });
        EXPECT_FALSE(third.has_value()) << "a third writer got in beside the successor";
        return errors::Status();
      });
      EXPECT_TRUE(taken.has_value());
    });
    successor_inside.get_future().wait();
    return errors::Status();
  });
  EXPECT_TRUE(done.has_value());
  first_left.set_value();
  successor.join();
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(WithLockTest, TwoProcessesLoseNoUpdate) {
  const fs::path counter = home_.Write("counter", "0");
  std::vector<test::RunResult> runs(2);
  std::vector<std::thread> threads;
  for (auto& run : runs) {
    threads.emplace_back([&] { run = test::Run(kHelper, {"count", home_.Path(), counter, "200"}); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& run : runs) {
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  }
  EXPECT_EQ(home_.Read("counter"), "400");
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(WithLockTest, RacingTakeoversOfStaleLocksNeverRunTwoOperationsAtOnce) {
  // Each time, several processes wake at the same instant to find a stale lock and race to take it over;
  // every holder then ages its own lock before leaving, so takeovers also race with releases. Removing a
  // lock file by name, without checking it is the one judged stale, lets two of them in.
  const fs::path marker = home_.Path() / "inside";
  constexpr int kRepeats = 8;
  constexpr int kProcesses = 6;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    SCOPED_TRACE(repeat);
    home_.Write(".quorvane.lock", "4242 2020-01-01T00:00:00Z\n");
    SetAge(LockPath(), 500s);
    const auto start = std::chrono::system_clock::now() + 150ms;  // all started by then, or they start late
    const auto start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch());
    std::vector<test::RunResult> runs(kProcesses);
    std::vector<std::thread> threads;
    for (auto& run : runs) {
      threads.emplace_back([&] { run = test::Run(kHelper, {"race", home_.Path(), marker, "1", std::to_string(start_ns.count())}); });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (const auto& run : runs) {
      EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
      EXPECT_THAT(run.stderr_text, IsEmpty());
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(LockPath()));
  }
}

}  // namespace
}  // namespace quorvane::config
