/*
 * Takes a non-blocking flock in a polling loop, tells whether a path still leads to a known file,
 * and reads a lock file's text. An flock stays with the open file when its name is removed or
 * replaced, hence the separate identity check.
 */
#include "internal/config/lock_file.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/config/lock.h"

namespace quorvane::config::lockfile {
namespace {

namespace fs = std::filesystem;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

constexpr std::size_t kMaxHolderLine = 4096;

}  // namespace

FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino, st.st_mtim}; }

errors::Result<bool> Flock(int fd, const fs::path& path, int operation,
                           std::chrono::steady_clock::time_point deadline) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err != EWOULDBLOCK) {
      return errors::Fail(errors::PathError("flock", path.native(), err));
    }
    // Tested only after a failed attempt, so even kNoWait gets one try; with 250 ms left, tries
    // come at about 0, 100, 200 and 300 ms.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
  return true;
}

bool StillThere(const fs::path& lock, const FileId& id, bool check_time) {
  struct stat st{};
  // A symlink at the name is compared by its own inode, not its target's.
  if (::lstat(lock.c_str(), &st) != 0) {
    return false;
  }
  return st.st_dev == id.dev && st.st_ino == id.ino && (!check_time || SameTime(st.st_mtim, id.mtime));
}

errors::Result<std::string> ReadHolderLine(int fd, const fs::path& path) {
  std::string line(kMaxHolderLine, '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    // An explicit offset reads from byte 0 wherever the descriptor's position stands.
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
  // An empty file gives an empty string; text past 4096 bytes is cut.
  line.resize(got);
  return line;
}

}  // namespace quorvane::config::lockfile
