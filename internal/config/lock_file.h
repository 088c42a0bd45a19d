// What the home's three locks share: which file a lock's name leads to, and the holder's line read from it.
// Each lock is an flock on an open descriptor of its file (config_lock.cc, setup_lock.cc, service_lock.cc).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/errors/errors.h"

namespace quorvane::config::lockfile {

// FileId is the file a lock's name led to when it was opened.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
};

FileId IdOf(const struct stat& st);

// StillThere tells whether `lock` still names the file `id`, unchanged.
bool StillThere(const std::filesystem::path& lock, const FileId& id, bool check_time);

// kNoWait is the deadline of a lock taken at once or not at all.
inline constexpr std::chrono::steady_clock::time_point kNoWait = std::chrono::steady_clock::time_point::min();

// Flock takes the flock `operation` (LOCK_EX or LOCK_SH) on `fd`, the lock file at `path`, trying again after
// an interrupted call and, while another process holds it, every kLockPollInterval until `deadline`. It
// tells whether the lock is held now (false: another holder kept it past the deadline), or gives the
// system's error ("flock <path>: <cause>").
errors::Result<bool> Flock(int fd, const std::filesystem::path& path, int operation,
                           std::chrono::steady_clock::time_point deadline);

// ReadHolderLine reads the last holder's line from the start of the lock file.
errors::Result<std::string> ReadHolderLine(int fd, const std::filesystem::path& path);

}  // namespace quorvane::config::lockfile
