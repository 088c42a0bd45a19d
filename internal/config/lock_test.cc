#include "internal/config/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/atomic_file.h"
#include "test/run.h"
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

// A lock file nobody holds is what a killed writer leaves: young or old, it blocks nobody. A zero time-out
// allows one attempt, so only taking it at once lets the operation run.
TEST_F(WithLockTest, ALockFileNobodyHoldsIsTakenAtOnce) {
  for (const auto age : {1s, 119s, 121s, 3600s}) {
    SCOPED_TRACE(age.count());
    home_.Write(".quorvane.lock", "4242 2020-01-01T00:00:00Z\n");
    SetAge(LockPath(), age);
    bool ran = false;
    auto done = WithLock(home_.Path(), 0ms, [&] {
      ran = true;
      EXPECT_THAT(home_.Read(".quorvane.lock"), MatchesRegex(std::to_string(::getpid()) + " .*Z\n"));
      return errors::Status();
    });
    EXPECT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(fs::exists(LockPath()));
  }
}

// HoldElsewhere starts the helper holding the config lock of `home` until `release` exists, and gives its pid
// once it holds it (its line is in the file).
pid_t HoldConfigLockElsewhere(const test::TempHome& home, const fs::path& release) {
  std::vector<std::string> args = {kHelper.native(), "hold", home.Path().native(), release.native(), "60"};
  std::vector<char*> argv = test::ExecArgs(args);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const std::string own_line = std::to_string(pid) + " ";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(home.Path() / ".quorvane.lock");
    std::string line;
    if (std::getline(in, line) && line.starts_with(own_line)) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return pid;
}

TEST_F(WithLockTest, AHolderThatIsAliveKeepsOthersOutPastTheDeadline) {
  const fs::path release = home_.UserHome() / "release";
  const pid_t holder = HoldConfigLockElsewhere(home_, release);
  SetAge(LockPath(), 3600s);  // however old the file looks
  const std::string line = home_.Read(".quorvane.lock");
  bool ran = false;
  auto done = WithLock(home_.Path(), 300ms, [&] {
    ran = true;
    return errors::Status();
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), LockedText(home_.Path()));
  EXPECT_FALSE(ran);
  // Nothing changed: the other holder's lock is still there as it was.
  EXPECT_EQ(home_.Read(".quorvane.lock"), line);
  std::ofstream(release).put('x');
  int status = 0;
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(LockPath()));
}

// A writer killed while it holds the lock leaves the file with its line, and the next writer runs at once.
TEST_F(WithLockTest, AKilledHolderBlocksNobody) {
  const pid_t holder = HoldConfigLockElsewhere(home_, home_.UserHome() / "never");
  ASSERT_FALSE(WithLock(home_.Path(), 0ms, [] { return errors::Status(); }).has_value());
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_THAT(home_.Read(".quorvane.lock"), ::testing::StartsWith(std::to_string(holder) + " "));
  bool ran = false;
  auto done = WithLock(home_.Path(), 0ms, [&] {
    ran = true;
    return errors::Status();
  });
  EXPECT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(LockPath()));
}

// A non-empty folder, old as a stale lock: no unlink would ever remove it, and it is said at once for what it is.
TEST_F(WithLockTest, StaleLockThatCannotBeRemovedEndsAtOnce) {
  home_.Write(".quorvane.lock/inside", "x");
  SetAge(LockPath(), 3600s);
  bool ran = false;
  auto done = WithLock(home_.Path(), 300ms, [&] {
    ran = true;
    return errors::Status();
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "the config lock " + LockPath().native() +
                                     " is not a file but a folder; nothing was changed, remove it and try again");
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
  // The lock file is removed by hand while its holder works, and another task takes the lock on the new file
  // of that name. Leaving, the first holder must not delete the successor's lock file, or a third writer
  // could join the successor.
  std::promise<void> successor_inside, first_left;
  std::thread successor;
  auto done = WithLock(home_.Path(), 5s, [&] {
    fs::remove(LockPath());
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

// Something else than a file at the config lock's name is no lock that its holder will ever remove: every
// writer says so at once, naming it, instead of waiting for it forever.
TEST_F(WithLockTest, AFolderOrPipeAtTheLockNameIsNamedAsNotAFile) {
  const fs::path lock = LockPath();
  const struct {
    std::string_view kind;
    std::function<void()> make;
  } kCases[] = {
      {"a folder", [&] { fs::create_directory(lock); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    c.make();
    bool ran = false;
    auto got = WithLock(home_.Path(), 300ms, [&] {
      ran = true;
      return errors::Status();
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(ran);
    EXPECT_EQ(got.error().Text(), "the config lock " + lock.native() + " is not a file but " + std::string(c.kind) +
                                      "; nothing was changed, remove it and try again");
    fs::remove(lock);
  }
}

class SetupLockTest : public ::testing::Test {
 protected:
  fs::path Home() const { return home_.Path(); }
  fs::path LockPath() const { return Home() / ".quorvane-setup.lock"; }
  std::string BusyText() const {
    return "another set-up is running on this home (" + Home().native() +
           "); nothing was changed, try again when it has finished";
  }

  // HoldElsewhere starts another process that holds the set-up lock until the file "release" appears (or it
  // is killed) and gives its pid once the lock is held and its holder line written: the holder writes the
  // line just after it takes the lock, so a busy lock alone may still show the line before it.
  pid_t HoldElsewhere() {
    std::vector<std::string> args = {kHelper.native(), "setup-hold", Home().native(), Release().native(), "60"};
    std::vector<char*> argv = test::ExecArgs(args);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const std::string own_line = std::to_string(pid) + " ";
    auto held_and_written = [&] {
      if (ObserveSetups(Home()).has_value()) {
        return false;  // no lock file yet, or not held
      }
      const std::string line = home_.Read(".quorvane-setup.lock");
      return line.starts_with(own_line) && line.ends_with("\n");
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!held_and_written() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return pid;
  }
  static int Reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }
  fs::path Release() const { return home_.UserHome() / "release"; }

  test::TempHome home_;
};

TEST_F(SetupLockTest, FirstSetupOfANewHome) {
  const fs::path fresh = Home() / "new";
  auto ticket = ObserveSetups(fresh);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();
  EXPECT_FALSE(fs::exists(fresh));  // observing creates nothing
  {
    auto held = SetupLock::Take(fresh, *ticket);
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    struct stat st{};
    ASSERT_EQ(::stat((fresh / ".quorvane-setup.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(home_.Read("new/.quorvane-setup.lock"),
                MatchesRegex(std::to_string(::getpid()) + " [0-9T:.-]+Z\n"));
    // The short config lock is taken inside it.
    EXPECT_TRUE(WithLock(fresh, 0ms, [] { return errors::Status(); }).has_value());
  }
  // Released, the file stays; the next set-up observes it and goes ahead.
  ticket = ObserveSetups(fresh);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();
  EXPECT_TRUE(SetupLock::Take(fresh, *ticket, 0ms).has_value());
}

TEST_F(SetupLockTest, AnotherProcessHoldingItStopsASetupAndChangesNothing) {
  const pid_t holder = HoldElsewhere();
  const std::string line = home_.Read(".quorvane-setup.lock");

  auto ticket = ObserveSetups(Home());
  ASSERT_FALSE(ticket.has_value());
  EXPECT_EQ(ticket.error().Text(), BusyText());
  auto held = SetupLock::Take(Home(), 300ms);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Text(), BusyText());
  EXPECT_EQ(home_.Read(".quorvane-setup.lock"), line);

  std::ofstream(Release()).put('x');
  EXPECT_EQ(Reap(holder), 0);
  EXPECT_TRUE(SetupLock::Take(Home(), 0ms).has_value());
}

TEST_F(SetupLockTest, ASetupThatRanWhileThisOneAskedStopsIt) {
  auto ticket = ObserveSetups(Home());
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();
  // Another set-up takes the lock and finishes while this one is still asking.
  std::ofstream(Release()).put('x');
  auto other = test::Run(kHelper, {"setup-hold", Home(), Release(), "60"});
  ASSERT_EQ(other.exit_status, 0) << other.stderr_text;
  const std::string line = home_.Read(".quorvane-setup.lock");

  auto held = SetupLock::Take(Home(), *ticket, 0ms);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Text(), "another set-up changed this home (" + Home().native() +
                                     ") while this one was asking; nothing was changed, run it again");
  EXPECT_EQ(home_.Read(".quorvane-setup.lock"), line);
  // A set-up that starts now sees that one's work and may go on.
  ticket = ObserveSetups(Home());
  ASSERT_TRUE(ticket.has_value());
  EXPECT_TRUE(SetupLock::Take(Home(), *ticket, 0ms).has_value());
}

TEST_F(SetupLockTest, AKilledHolderLeavesTheHomeFreeAtOnce) {
  const pid_t holder = HoldElsewhere();
  ASSERT_FALSE(ObserveSetups(Home()).has_value());
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  const int status = Reap(holder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // No age rule to wait out: a zero time-out makes one attempt.
  auto ticket = ObserveSetups(Home());
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();
  EXPECT_TRUE(SetupLock::Take(Home(), *ticket, 0ms).has_value());
}

TEST_F(SetupLockTest, IsNotReentrantButKeepsThreadsApart) {
  auto held = SetupLock::Take(Home());
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  const std::string reentered = "the set-up lock of " + Home().native() + " is already held by this set-up";
  auto again = SetupLock::Take(Home());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), reentered);
  auto seen = ObserveSetups(Home());
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error().Text(), reentered);

  // Another thread of the same process waits for it like another process would.
  auto elsewhere = std::async(std::launch::async, [&] { return SetupLock::Take(Home(), 0ms).has_value(); });
  EXPECT_FALSE(elsewhere.get());
  auto other = SetupLock::Take(Home() / "other");
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  *held = std::move(*other);  // move-assigning releases the first
  elsewhere = std::async(std::launch::async, [&] { return SetupLock::Take(Home(), 0ms).has_value(); });
  EXPECT_TRUE(elsewhere.get());
}

TEST_F(SetupLockTest, APipeInPlaceOfTheLockFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(LockPath().c_str(), 0600), 0);
  const std::string refused = "open " + LockPath().native() + ": not a regular file";
  auto seen = ObserveSetups(Home());
  ASSERT_FALSE(seen.has_value());
  EXPECT_THAT(seen.error().Text(), ::testing::HasSubstr(refused));
  auto held = SetupLock::Take(Home());
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Text(), "failed to take set-up lock: " + refused);
}

// The service lock: one holder at a time, told to a second taker with the holder's line, without a wait
// and without a change; the file goes with the holder, and a holder whose file was replaced leaves the new
// one alone.
TEST(ServiceLockTest, OneHolderAndItsLineForTheNext) {
  test::TempDir home;
  const fs::path file = home.Path() / kServiceLockFileName;
  {
    auto first = ServiceLock::Take(home.Path(), "pid 1, API port 2, static port 3\n");
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(home.Read(std::string(kServiceLockFileName)), "pid 1, API port 2, static port 3\n");
    const auto before = fs::last_write_time(file);
    auto second = ServiceLock::Take(home.Path(), "pid 4, API port 5, static port 6\n");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(),
              "a Quorvane service is already running on this home (" + home.Path().native() + ")");
    const auto* running = errors::Find<ServiceRunning>(second.error());
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->holder, "pid 1, API port 2, static port 3\n");
    EXPECT_EQ(home.Read(std::string(kServiceLockFileName)), "pid 1, API port 2, static port 3\n");
    EXPECT_EQ(fs::last_write_time(file), before);
  }
  EXPECT_FALSE(fs::exists(file));

  auto again = ServiceLock::Take(home.Path(), "pid 7, API port 8, static port 9\n");
  ASSERT_TRUE(again.has_value());
  fs::remove(file);
  home.Write(std::string(kServiceLockFileName), "another file");
  again = ServiceLock::Take(home.Path(), "pid 10, API port 11, static port 12\n");  // the new file is free
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(home.Read(std::string(kServiceLockFileName)), "pid 10, API port 11, static port 12\n");

  test::TempDir missing;
  auto none = ServiceLock::Take(missing.Path() / "absent", "x\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(errors::Find<ServiceRunning>(none.error()), nullptr);
}

// The lock file removed while a set-up holds it: a second set-up can lock a new file of that name, so the
// holder checks again before it writes. Nobody took it meanwhile: the holder locks the new file as its own
// and keeps others out again. Somebody took it: the holder learns so, whether that one still runs or ended.
TEST_F(SetupLockTest, ALockFileRemovedWhileHeldIsTakenAgainOrStopsTheHolder) {
  {
    auto held = SetupLock::Take(Home());
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    const std::string line = home_.Read(".quorvane-setup.lock");
    ASSERT_TRUE(held->Recheck().has_value());
    fs::remove(LockPath());
    ASSERT_TRUE(held->Recheck().has_value());
    EXPECT_EQ(home_.Read(".quorvane-setup.lock"), line);
    auto other = std::async(std::launch::async, [&] { return SetupLock::Take(Home(), 0ms); });
    auto refused = other.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), BusyText());
    EXPECT_FALSE(ObserveSetups(Home()).has_value());
  }
  auto held = SetupLock::Take(Home());
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  fs::remove(LockPath());
  const pid_t holder = HoldElsewhere();
  const std::string lost = "the set-up lock of " + Home().native() + " (" + LockPath().native() +
                           ") was removed while this set-up held it, and ";
  auto busy = held->Recheck();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Text(), lost + "another set-up holds the new one; nothing more was changed, run it again "
                                        "when no other set-up runs");
  std::ofstream(Release()) << "";
  Reap(holder);
  auto ran = held->Recheck();
  ASSERT_FALSE(ran.has_value());
  EXPECT_THAT(ran.error().Text(), ::testing::StartsWith(lost + "another set-up has run since"));
}

}  // namespace
}  // namespace quorvane::config
