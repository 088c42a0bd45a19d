/*
 * Gives a request its own temporary folder and clears away the folders that dead processes left.
 * The two sides meet through flock: Create keeps a shared lock for the object's life, and
 * RemoveLeftRequestDirs deletes a folder only if it gets the exclusive lock at once. The kernel
 * drops a lock when its process dies, which is what marks a folder as left. Since a folder exists
 * briefly before it is locked, both sides check after locking that the path still names the folder
 * they opened.
 */
#include "internal/servicefiles/request_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/temp_folder.h"
#include "platform/files/unique_fd.h"

namespace quorvane::servicefiles {

namespace fs = std::filesystem;

namespace {

// A name given to the folder's writers must stay a single entry of it.
errors::Status CheckEntryName(const fs::path& dir, std::string_view name) {
  // The length 2 puts the NUL into the searched set; without it the literal would end at the
  // slash. A slash would lead to another folder, and a NUL would cut the path short in the system
  // call.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return errors::Fail(errors::PathError("open", (dir / std::string(name)).native(), EINVAL));
  }
  return {};
}

// The random part mkdtemp puts in place of "XXXXXX".
constexpr std::size_t kRandomPart = 6;

// With the prefix "quorvane-sign-", the folder "quorvane-sign-a1B2c3" leaves "a1B2c3" and passes;
// one more character makes seven and fails.
bool IsRandomPart(std::string_view s) {
  return s.size() == kRandomPart && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Inode numbers repeat between file systems, so the device has to match too.
bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Names tells whether `path` still names the folder open as `fd`.
bool Names(const fs::path& path, int fd) {
  struct stat by_fd {};
  struct stat by_path {};
  // lstat looks at a link itself, so a link put at the path does not count as the folder. A path
  // that is gone gives false as well.
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && SameEntry(by_fd, by_path);
}

}  // namespace

errors::Result<RequestDir> RequestDir::Create(std::string_view prefix) {
  // A start that removes left folders may take one between its making and its hold: it is made again.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    // mkdtemp writes the random part over the X's in place, so the pattern must be a writable
    // string; afterwards it is the folder's real path.
    std::string pattern = (files::SystemTempDir() / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return errors::Fail(errors::PathError("mkdtemp", pattern, errno));
    }
    // Close-on-exec matters for the lock too: a program started meanwhile would otherwise inherit
    // the descriptor and keep the folder held after the request ends.
    files::UniqueFd hold(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!hold) {
      if (errno == ENOENT && attempt < kTries) {
        continue;
      }
      return errors::Fail(errors::PathError("open", pattern, errno));
    }
    int locked;
    do {
      // This waits while a clearing start holds the exclusive lock. It can then succeed on a
      // folder already deleted, because an open descriptor outlives the name; the check with Names
      // below catches that.
      locked = ::flock(hold.get(), LOCK_SH);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      // Saved first, since rmdir may overwrite errno.
      const int err = errno;
      ::rmdir(pattern.c_str());
      return errors::Fail(errors::PathError("flock", pattern, err));
    }
    if (Names(pattern, hold.get())) {
      return RequestDir(fs::path(std::move(pattern)), std::move(hold));
    }
    if (attempt == kTries) {
      return errors::Fail(errors::PathError("mkdtemp", pattern, ENOENT));
    }
  }
}

// The source's path is emptied explicitly, because Remove takes an empty path to mean nothing to
// delete; so just one object deletes the folder.
RequestDir::RequestDir(RequestDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), hold_(std::move(other.hold_)) {}

RequestDir& RequestDir::operator=(RequestDir&& other) noexcept {
  // Without this test a self-move would delete the object's own folder.
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
    hold_ = std::move(other.hold_);
  }
  return *this;
}

RequestDir::~RequestDir() { Remove(); }

// The lock is released after the deletion, so that no clearing start takes the folder while it is
// being emptied. Clearing the path makes a second call harmless.
void RequestDir::Remove() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);  // links inside are removed themselves, never followed
    path_.clear();
  }
  hold_.Reset();
}

int RemoveLeftRequestDirs(std::span<const std::string_view> prefixes) {
  const fs::path tmp = files::SystemTempDir();
  int removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const bool ours = std::ranges::any_of(prefixes, [&](std::string_view prefix) {
      return name.starts_with(prefix) && IsRandomPart(std::string_view(name).substr(prefix.size()));
    });
    struct stat st {};
    if (!ours || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // flock treats separately opened descriptors as rivals even within one process, so a folder
    // held by a request of this very process is skipped too.
    files::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held by a request that runs: not left. The lock is kept while the folder goes, so that no request
    // takes it meanwhile.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !Names(it->path(), fd.get())) {
      continue;
    }
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    // A folder that could not be removed completely is not counted.
    removed += gone ? 0 : 1;
  }
  return removed;
}

errors::Result<fs::path> RequestDir::CreateFile(std::string_view name, std::span<const std::uint8_t> bytes,
                                                mode_t mode) const {
  if (auto ok = CheckEntryName(path_, name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  fs::path path = path_ / std::string(name);
  // O_EXCL makes an existing name fail, even a dangling link. The process's umask may narrow
  // `mode` further.
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    return errors::Fail(errors::PathError("open", path.native(), errno));
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = files::WriteAll(fd.get(), path, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Closed by hand so that an error reported only at close reaches the caller. An interrupted
  // close is not taken as a failure.
  if (fd.Close() != 0 && errno != EINTR) {
    return errors::Fail(errors::PathError("close", path.native(), errno));
  }
  return path;
}

errors::Result<fs::path> RequestDir::ReplaceFile(std::string_view name, std::string_view bytes) const {
  if (auto ok = CheckEntryName(path_, name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  fs::path path = path_ / std::string(name);
  auto writer = files::AtomicFileWriter::Create(path, 0644, files::AtomicFileWriter::Durability::kVolatile);
  if (!writer) {
    return std::unexpected(std::move(writer.error()));
  }
  if (auto written = writer->Write(bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto committed = writer->Commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return path;
}

}  // namespace quorvane::servicefiles
