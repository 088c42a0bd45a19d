// Test helper: runs WithLock in its own process so that tests can make several processes contend.
//   count DIR FILE N   N times under the lock: read the decimal in FILE, add one, write it back.
//   race DIR MARKER N [START]
//                      N times under the lock: create MARKER exclusively (failing if another holder is
//                      inside), leave it, then age the lock file far into the past before releasing: a
//                      lock that an old file could lose would let the waiting processes in beside it. With
//                      START (nanoseconds since the epoch) it first sleeps until then, so that several
//                      processes meet a stale lock at the same instant and race to take it over.
//   hold DIR FILE N    takes the lock once and holds it until FILE exists or N seconds have passed, for
//                      tests of what another process holding the lock does to a caller.
//   setup-hold DIR FILE N
//                      the same with the set-up lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/config/lock.h"
#include "platform/errors/errors.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

namespace {

namespace config = quorvane::config;
namespace files = quorvane::files;
namespace errors = quorvane::errors;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

errors::Status Increment(const std::filesystem::path& file) {
  std::ifstream in(file);
  long value = 0;
  in >> value;
  return files::WriteFileAtomic(file, std::to_string(value + 1), 0600);
}

errors::Status Critical(const std::filesystem::path& dir, const std::filesystem::path& marker) {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Fail(errors::PathError("two holders at once: open", marker.native(), errno));
  }
  ::close(fd);
  std::this_thread::sleep_for(2ms);
  ::unlink(marker.c_str());
  const timespec old[2] = {{::time(nullptr) - 200, 0}, {::time(nullptr) - 200, 0}};
  ::utimensat(AT_FDCWD, (dir / config::kLockFileName).c_str(), old, 0);
  std::this_thread::sleep_for(3ms);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s count|race|hold|setup-hold DIR FILE N [START]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  const std::filesystem::path file = argv[3];
  const int n = std::stoi(argv[4]);
  if (argc == 6) {
    const long long start = std::stoll(argv[5]);
    const timespec at{static_cast<time_t>(start / 1000000000), static_cast<long>(start % 1000000000)};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  auto hold_until = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(n);
    while (!files::Exists(file) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  };
  if (mode == "setup-hold") {
    auto held = config::SetupLock::Take(dir, kWait);
    if (!held) {
      std::fprintf(stderr, "%s\n", held.error().Text().c_str());
      return 1;
    }
    hold_until();
    return 0;
  }
  if (mode == "hold") {
    auto held = config::WithLock(dir, kWait, [&]() -> errors::Status {
      hold_until();
      return {};
    });
    return held ? 0 : 1;
  }
  for (int i = 0; i < n; ++i) {
    auto done = config::WithLock(dir, kWait, [&]() -> errors::Status {
      return mode == "count" ? Increment(file) : Critical(dir, file);
    });
    if (!done) {
      std::fprintf(stderr, "round %d: %s\n", i, done.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}
