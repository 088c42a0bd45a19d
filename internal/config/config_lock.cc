#include "internal/config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/config/lock_file.h"
#include "platform/files/entry_kind.h"
#include "platform/files/unique_fd.h"

// The config lock.
//
// An flock on an open descriptor of ".quorvane.lock", as every lock of the home: the kernel releases it the
// moment its holder ends, however it ends (kill -9 included), so a lock file left by a killed writer blocks
// nobody and no age has to be waited out. What other programs see stays as it was: the file is there while
// a writer holds the lock, with the holder's line, and its holder removes it when it leaves.
//
// The holder removes the file while it still holds the flock, and only when the name still leads to the
// file it locked. A contender that opened the old file and gets the flock once it is released finds the
// name gone or leading elsewhere, and opens the name again: the lock is always the file the name leads to.

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using lockfile::FileId;
using lockfile::IdOf;
using lockfile::StillThere;

std::string LockLine() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{} {:%Y-%m-%dT%H:%M:%S}Z\n", ::getpid(), utc);
}

errors::Error NotAFile(const fs::path& lock, mode_t mode) {
  // Only a regular file is ever made under the name: this one no holder will remove.
  return errors::Newf("the config lock %s is not a file but %s; nothing was changed, remove it and try again", lock,
                      files::EntryKind(mode));
}

// HeldLock is the flock this process holds on the lock file; leaving, it removes the file while it still
// holds it, when the name still leads to it, and then releases it.
class HeldLock {
 public:
  HeldLock(fs::path lock, files::UniqueFd fd, FileId id) : lock_(std::move(lock)), fd_(std::move(fd)), id_(id) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (StillThere(lock_, id_, /*check_time=*/false)) {
      ::unlink(lock_.c_str());
    }
  }

 private:
  fs::path lock_;
  files::UniqueFd fd_;  // closing it releases the flock
  FileId id_;
};

}  // namespace

errors::Status WithLock(const fs::path& dir, std::chrono::milliseconds timeout,
                        std::function<errors::Status()> op) {
  assert(op && "WithLock needs an operation");
  const fs::path lock = dir / kLockFileName;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Made if missing, never through a link, never waiting on a pipe put in its place.
    files::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      struct stat st{};
      if ((err == EISDIR || err == ELOOP || err == ENXIO) && ::lstat(lock.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(NotAFile(lock, st.st_mode));
      }
      return errors::FailWrap(errors::PathError("open", lock.native(), err), "failed to take config lock");
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
      return errors::FailWrap(errors::PathError("stat", lock.native(), errno), "failed to take config lock");
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(NotAFile(lock, st.st_mode));
    }
    auto locked = lockfile::Flock(fd.get(), lock, LOCK_EX, deadline);
    if (!locked) {
      return errors::FailWrap(std::move(locked.error()), "failed to take config lock");
    }
    if (!*locked) {
      return errors::Failf("config.json is locked by another Quorvane process (%s); try again shortly", lock);
    }
    if (!StillThere(lock, IdOf(st), /*check_time=*/false)) {
      continue;  // its holder removed it while we waited: lock the file the name leads to now
    }
    // The line is for people looking at the file; a failure to write it changes nothing.
    const std::string line = LockLine();
    if (::ftruncate(fd.get(), 0) == 0) {
      [[maybe_unused]] const ssize_t written = ::pwrite(fd.get(), line.data(), line.size(), 0);
    }
    HeldLock holding(lock, std::move(fd), IdOf(st));
    return op();
  }
}

}  // namespace quorvane::config
