#include "internal/config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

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

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
};

FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino, st.st_mtim}; }

// KindOf names what a path is when it is no regular file.
std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a pipe";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a device";
}

// StillThere tells whether `lock` still names the file `id`, unchanged.
bool StillThere(const fs::path& lock, const FileId& id, bool check_time) {
  struct stat st{};
  if (::lstat(lock.c_str(), &st) != 0) {
    return false;
  }
  return st.st_dev == id.dev && st.st_ino == id.ino && (!check_time || SameTime(st.st_mtim, id.mtime));
}

std::string LockLine() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{} {:%Y-%m-%dT%H:%M:%S}Z\n", ::getpid(), utc);
}

errors::Error NotAFile(const fs::path& lock, mode_t mode) {
  // Only a regular file is ever made under the name: this one no holder will remove.
  return errors::Newf("the config lock %s is not a file but %s; nothing was changed, remove it and try again", lock,
                      KindOf(mode));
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
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err != EWOULDBLOCK) {
        return errors::FailWrap(errors::PathError("flock", lock.native(), err), "failed to take config lock");
      }
      if (steady_clock::now() > deadline) {
        return errors::Failf("config.json is locked by another Quorvane process (%s); try again shortly", lock);
      }
      std::this_thread::sleep_for(kLockPollInterval);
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

namespace {

constexpr std::size_t kMaxHolderLine = 4096;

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

// ReadHolderLine reads the last holder's line from the start of the lock file.
errors::Result<std::string> ReadHolderLine(int fd, const fs::path& path) {
  std::string line(kMaxHolderLine, '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    const ssize_t n = ::pread(fd, line.data() + got, line.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errors::Fail(errors::PathError("read", path.native(), errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  line.resize(got);
  return line;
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
  while (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(SetupBusy(dir));
    }
    if (errno != EINTR) {
      return errors::FailWrap(errors::PathError("flock", path.native(), errno), "failed to read set-up lock");
    }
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
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK) {
        return SetupLockFailed(errors::PathError("flock", path.native(), errno));
      }
      if (steady_clock::now() > deadline) {
        return std::unexpected(SetupBusy(dir));
      }
      std::this_thread::sleep_for(kLockPollInterval);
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
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return lost("another set-up holds the new one");
    }
    return SetupLockFailed(errors::PathError("flock", path.native(), errno));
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

// The service lock.
//
// Like the set-up lock an flock, taken without waiting: a second service is told at once. The file is
// removed by its holder at a clean stop while it still holds the flock; a contender that opened the old
// file meanwhile finds, once it holds the flock, that the name leads elsewhere, and opens it again. The
// holder's line is written right after the flock is taken; a contender that meets the lock in between
// reads an empty line for a moment and looks again.

namespace {

constexpr int kHolderLineTries = 50;
constexpr std::chrono::milliseconds kHolderLinePoll{10};

std::string RunningHolder(int fd, const fs::path& path) {
  for (int i = 0; i < kHolderLineTries; ++i) {
    if (auto line = ReadHolderLine(fd, path); line && !line->empty()) {
      return std::move(*line);
    }
    std::this_thread::sleep_for(kHolderLinePoll);
  }
  return "";
}

}  // namespace

errors::Result<ServiceLock> ServiceLock::Take(const fs::path& dir, std::string_view holder) {
  const fs::path path = dir / kServiceLockFileName;
  for (;;) {
    struct stat st{};
    auto fd = files::OpenRegularFileWith(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, st);
    if (!fd) {
      return std::unexpected(std::move(fd.error()));
    }
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK) {
        return errors::Fail(errors::PathError("flock", path.native(), errno));
      }
      return errors::Fail(errors::Typed(ServiceRunning{RunningHolder(fd->get(), path)},
                                        text::Sprintf("a Quorvane service is already running on this home (%s)",
                                                      dir.native())));
    }
    if (!StillThere(path, IdOf(st), /*check_time=*/false)) {
      continue;  // its holder removed it as we opened it: lock the one there now
    }
    if (::ftruncate(fd->get(), 0) != 0) {
      return errors::Fail(errors::PathError("truncate", path.native(), errno));
    }
    if (auto written = files::WriteAll(fd->get(), path, holder); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return ServiceLock(path, std::move(*fd));
  }
}

ServiceLock& ServiceLock::operator=(ServiceLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

ServiceLock::~ServiceLock() { Release(); }

void ServiceLock::Release() {
  if (!fd_) {
    return;
  }
  struct stat st{};
  // Removed only while the name still leads to the file this hold locked.
  if (::fstat(fd_.get(), &st) == 0 && StillThere(path_, IdOf(st), /*check_time=*/false)) {
    ::unlink(path_.c_str());
  }
  fd_.Reset();
}

}  // namespace quorvane::config
