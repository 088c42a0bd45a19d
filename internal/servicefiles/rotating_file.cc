/*
 * Appends to a log file and keeps a running size, so that the limit is tested without asking the
 * file system at each write. Open, Write and Close take the mutex, and the Locked helpers expect
 * it held, since it cannot be locked twice by one thread. An empty descriptor means closed, and
 * Write then opens the file again.
 */
#include "internal/servicefiles/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files/files.h"

namespace quorvane::servicefiles {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path path, std::int64_t limit) : path_(std::move(path)), limit_(limit) {}

fs::path RotatingFile::BackupPath() const { return fs::path(path_.native() + ".1"); }

errors::Status RotatingFile::Open() {
  std::lock_guard lock(mu_);
  return fd_ ? errors::Status() : OpenLocked();
}

errors::Status RotatingFile::OpenLocked() {
  files::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(errors::PathError("open", path_.native(), errno));
  }
  struct stat st {};
  // Counting starts from what the file already holds, so a restart does not reset the limit.
  size_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  fd_ = std::move(fd);
  return {};
}

// The order matters: the file is closed, the old backup removed, the file renamed, and a new one
// opened under the old name. If the remove or rename fails, the next Write reopens the file, reads
// its real size and tries to rotate again.
errors::Status RotatingFile::RotateLocked() {
  size_ = 0;
  if (fd_.Close() != 0) {
    return std::unexpected(errors::PathError("close", path_.native(), errno));
  }
  const fs::path backup = BackupPath();
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errors::PathError("remove", backup.native(), errno));
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    return std::unexpected(errors::PathError("rename", path_.native(), errno));
  }
  return OpenLocked();
}

errors::Result<std::size_t> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!fd_) {
    if (auto opened = OpenLocked(); !opened) {
      return std::unexpected(opened.error());
    }
  }
  // With the limit 5242880 and 5242800 bytes held, 80 more fit exactly, while 100 rotate first. An
  // empty file is not rotated, so a single write above the limit still goes in whole.
  if (size_ > 0 && size_ + static_cast<std::int64_t>(bytes.size()) > limit_) {
    if (auto rotated = RotateLocked(); !rotated) {
      return std::unexpected(rotated.error());
    }
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // The part that did reach the file still counts towards the limit.
      size_ += static_cast<std::int64_t>(written);
      return std::unexpected(errors::PathError("write", path_.native(), errno));
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

errors::Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_.Close() != 0) {
    return std::unexpected(errors::PathError("close", path_.native(), errno));
  }
  return {};
}

errors::Result<std::shared_ptr<RotatingFile>> OpenLogFile(const fs::path& path) {
  const fs::path dir = path.parent_path();
  // A bare file name has no parent folder, so there is nothing to make.
  if (!dir.empty()) {
    if (auto made = files::MkdirAll(dir, 0700); !made) {
      return std::unexpected(errors::Wrap(made.error(), "create log directory"));
    }
  }
  auto file = std::make_shared<RotatingFile>(path);
  if (auto opened = file->Open(); !opened) {
    return std::unexpected(errors::Wrap(opened.error(), "open log"));
  }
  return file;
}

}  // namespace quorvane::servicefiles
