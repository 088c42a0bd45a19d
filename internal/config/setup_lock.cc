#include "internal/config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/config/lock_file.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

// The set-up lock.
//
// An flock on an open descriptor of ".quorvane-setup.lock" rather than an exclusively created file: an
// installation may run for minutes (DNS look-ups, uploads), longer than any age after which a lock file could
// be judged stale, and the kernel drops an flock the moment its holder ends, however it ends. The file is
// never removed, so there is no name to race for; a taker still checks, once it holds the flock, that the
// name leads to the file it locked, in case someone deleted it by hand.
//
// Each holder writes its line (process id, time to the nanosecond) into the file. A set-up reads that line
// under a shared flock before its questions and compares it once it holds the lock: a different line means
// another set-up held the lock in between, so what the questions were based on may no longer be there.

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using lockfile::FileId;
using lockfile::IdOf;
using lockfile::ReadHolderLine;
using lockfile::StillThere;

// The set-up locks this process holds, with the thread that took each: the same thread taking one again is
// our own mistake and fails at once, instead of waiting for itself until the time-out.
struct HeldSetupLock {
  dev_t dev;
  ino_t ino;
  std::thread::id thread;
};
std::mutex held_setup_locks_mutex;
std::vector<HeldSetupLock> held_setup_locks;

bool HeldByThisThread(const struct stat& st) {
  std::lock_guard guard(held_setup_locks_mutex);
  return std::ranges::any_of(held_setup_locks, [&](const HeldSetupLock& h) {
    return h.dev == st.st_dev && h.ino == st.st_ino && h.thread == std::this_thread::get_id();
  });
}

fs::path SetupLockPath(const fs::path& dir) { return dir / kSetupLockFileName; }

errors::Error SetupBusy(const fs::path& dir) {
  return errors::Newf("another set-up is running on this home (%s); nothing was changed, try again when it has "
                      "finished",
                      dir.native());
}

errors::Error SetupReentered(const fs::path& dir) {
  return errors::Newf("the set-up lock of %s is already held by this set-up", dir.native());
}

errors::Result<std::string> WriteHolderLine(int fd, const fs::path& path) {
  const std::string line = fmt::format("{} {}\n", ::getpid(), text::Time::Now().UTC().FormatRFC3339Nano());
  if (::ftruncate(fd, 0) != 0) {
    return errors::Fail(errors::PathError("truncate", path.native(), errno));
  }
  if (::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return errors::Fail(errors::PathError("write", path.native(), errno == 0 ? EIO : errno));
  }
  return line;
}

std::unexpected<errors::Error> SetupLockFailed(errors::Error cause) {
  return errors::FailWrap(std::move(cause), "failed to take set-up lock");
}

}  // namespace

errors::Result<SetupTicket> ObserveSetups(const fs::path& dir) {
  const fs::path path = SetupLockPath(dir);
  auto fd = files::OpenRegularFile(path);
  if (!fd) {
    if (errors::IsNotExist(fd.error())) {
      return SetupTicket{};  // no set-up has run here yet
    }
    return errors::FailWrap(std::move(fd.error()), "failed to read set-up lock");
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    return errors::FailWrap(errors::PathError("stat", path.native(), errno), "failed to read set-up lock");
  }
  if (HeldByThisThread(st)) {
    return std::unexpected(SetupReentered(dir));
  }
  auto locked = lockfile::Flock(fd->get(), path, LOCK_SH, lockfile::kNoWait);
  if (!locked) {
    return errors::FailWrap(std::move(locked.error()), "failed to read set-up lock");
  }
  if (!*locked) {
    return std::unexpected(SetupBusy(dir));
  }
  auto line = ReadHolderLine(fd->get(), path);
  if (!line) {
    return errors::FailWrap(std::move(line.error()), "failed to read set-up lock");
  }
  SetupTicket ticket;
  ticket.last_holder_ = std::move(*line);
  return ticket;
}

errors::Result<SetupLock> SetupLock::Take(const fs::path& dir, std::chrono::milliseconds timeout) {
  return TakeAfter(dir, nullptr, timeout);
}

errors::Result<SetupLock> SetupLock::Take(const fs::path& dir, const SetupTicket& seen,
                                          std::chrono::milliseconds timeout) {
  return TakeAfter(dir, &seen, timeout);
}

errors::Result<SetupLock> SetupLock::TakeAfter(const fs::path& dir, const SetupTicket* seen,
                                               std::chrono::milliseconds timeout) {
  if (auto made = files::MkdirAll(dir, 0700); !made) {
    return SetupLockFailed(std::move(made.error()));
  }
  const fs::path path = SetupLockPath(dir);
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    struct stat st{};
    // Created if missing, never through a link, never waiting on a pipe put in its place.
    auto fd = files::OpenRegularFileWith(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, st);
    if (!fd) {
      return SetupLockFailed(std::move(fd.error()));
    }
    if (HeldByThisThread(st)) {
      return std::unexpected(SetupReentered(dir));
    }
    auto locked = lockfile::Flock(fd->get(), path, LOCK_EX, deadline);
    if (!locked) {
      return SetupLockFailed(std::move(locked.error()));
    }
    if (!*locked) {
      return std::unexpected(SetupBusy(dir));
    }
    if (!StillThere(path, IdOf(st), /*check_time=*/false)) {
      continue;  // the file was deleted or replaced while we waited: lock the one there now
    }
    auto line = ReadHolderLine(fd->get(), path);
    if (!line) {
      return SetupLockFailed(std::move(line.error()));
    }
    if (seen != nullptr && *line != seen->last_holder_) {
      return errors::Failf("another set-up changed this home (%s) while this one was asking; nothing was "
                           "changed, run it again",
                           dir.native());
    }
    // The line must change with every holder, or a set-up asking meanwhile could miss this one.
    auto written = WriteHolderLine(fd->get(), path);
    if (!written) {
      return SetupLockFailed(std::move(written.error()));
    }
    {
      std::lock_guard guard(held_setup_locks_mutex);
      held_setup_locks.push_back({st.st_dev, st.st_ino, std::this_thread::get_id()});
    }
    return SetupLock(std::move(*fd), st.st_dev, st.st_ino, std::move(*written), dir);
  }
}

SetupLock::SetupLock(SetupLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      dev_(other.dev_),
      ino_(other.ino_),
      line_(std::move(other.line_)),
      dir_(std::move(other.dir_)) {}

SetupLock& SetupLock::operator=(SetupLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    line_ = std::move(other.line_);
    dir_ = std::move(other.dir_);
  }
  return *this;
}

errors::Status SetupLock::Recheck() {
  if (!fd_) {
    return errors::Fail("the set-up lock is not held");
  }
  const fs::path path = SetupLockPath(dir_);
  if (StillThere(path, FileId{dev_, ino_, {}}, /*check_time=*/false)) {
    return {};
  }
  const auto lost = [&](std::string_view what) {
    return errors::Failf("the set-up lock of %s (%s) was removed while this set-up held it, and %s; nothing more "
                         "was changed, run it again when no other set-up runs",
                         dir_.native(), path, what);
  };
  struct stat st{};
  auto fd = files::OpenRegularFileWith(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, st);
  if (!fd) {
    return SetupLockFailed(std::move(fd.error()));
  }
  auto locked = lockfile::Flock(fd->get(), path, LOCK_EX, lockfile::kNoWait);
  if (!locked) {
    return SetupLockFailed(std::move(locked.error()));
  }
  if (!*locked) {
    return lost("another set-up holds the new one");
  }
  auto line = ReadHolderLine(fd->get(), path);
  if (!line) {
    return SetupLockFailed(std::move(line.error()));
  }
  if (!line->empty() && *line != line_) {
    return lost("another set-up has run since");
  }
  if (::pwrite(fd->get(), line_.data(), line_.size(), 0) != static_cast<ssize_t>(line_.size())) {
    return SetupLockFailed(errors::PathError("write", path.native(), errno == 0 ? EIO : errno));
  }
  {
    std::lock_guard guard(held_setup_locks_mutex);
    for (HeldSetupLock& h : held_setup_locks) {
      if (h.dev == dev_ && h.ino == ino_) {
        h.dev = st.st_dev;
        h.ino = st.st_ino;
      }
    }
  }
  fd_ = std::move(*fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

SetupTicket SetupLock::Ticket() const {
  SetupTicket ticket;
  ticket.last_holder_ = line_;
  return ticket;
}

SetupLock::~SetupLock() { Release(); }

void SetupLock::Release() {
  if (!fd_) {
    return;
  }
  {
    std::lock_guard guard(held_setup_locks_mutex);
    std::erase_if(held_setup_locks, [&](const HeldSetupLock& h) { return h.dev == dev_ && h.ino == ino_; });
  }
  fd_.Reset();
}

}  // namespace quorvane::config
