/*
 * Puts a local timestamp before each message and writes the line to standard error and, when a
 * file is installed, to a log file that is renamed to a backup once it would outgrow its limit.
 * Setup makes the folder, opens the file and only then hands it to the process-wide logger, which
 * shares ownership of it. Logging takes the logger's mutex first and the file's own mutex inside
 * it, so code in the file class must not log: neither mutex is recursive.
 */
#include "cmd/quorvane-service/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cmd/quorvane-service/fsutil.h"
#include "internal/config/config.h"
#include "platform/files/files.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

// The logger: standard error first, then the file, one whole line at a time.
struct Logger {
  // Guards both fields below and is held across both writes, so lines from different threads
  // neither mix nor reach the two outputs in a different order.
  std::mutex mu;
  int stderr_fd = STDERR_FILENO;
  std::shared_ptr<RotatingFile> file;
};

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: threads may log while the process ends
  return *logger;
}

// WriteAll writes every byte unless the descriptor fails; the failure is dropped, as a log has no one to
// report it to.
void WriteAll(int fd, std::string_view bytes) {
  // A negative descriptor skips the loop, which turns that output off.
  while (fd >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path LogFilePath() {
  const char* env = std::getenv(std::string(kLogFileVariable).c_str());
  if (env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  return config::QuorvaneDir() / "logs" / "service.log";
}

RotatingFile::RotatingFile(fs::path path, std::int64_t limit) : path_(std::move(path)), limit_(limit) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The suffix goes on the whole name, so service.log gives service.log.1 in the same folder and the
// rename stays within it.
fs::path RotatingFile::BackupPath() const { return fs::path(path_.native() + ".1"); }

errors::Status RotatingFile::Open() {
  std::lock_guard lock(mu_);
  return fd_ >= 0 ? errors::Status() : OpenLocked();
}

// Needs mu_ held and fd_ closed, since it overwrites fd_. The size comes from the file itself, so
// text left by an earlier run counts towards the limit.
errors::Status RotatingFile::OpenLocked() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(errors::PathError("open", path_.native(), errno));
  }
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  fd_ = fd;
  return {};
}

// Needs mu_ held. The descriptor and size are cleared first, so a failure at any step leaves the
// file closed; the next Write reopens it, reads its real size and tries the rotation again.
errors::Status RotatingFile::RotateLocked() {
  const int fd = fd_;
  fd_ = -1;
  size_ = 0;
  if (fd >= 0 && ::close(fd) != 0) {
    return std::unexpected(errors::PathError("close", path_.native(), errno));
  }
  const fs::path backup = BackupPath();
  // On the first rotation there is no backup yet, so ENOENT is no failure.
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
  if (fd_ < 0) {
    if (auto opened = OpenLocked(); !opened) {
      return std::unexpected(opened.error());
    }
  }
  // Rotates before the write, so a line is not split between two files. With a limit of 100 and 90
  // bytes held, 10 more still fit, while 20 more rotate first. An empty file is not rotated, so a
  // line longer than the limit is written whole.
  if (size_ > 0 && size_ + static_cast<std::int64_t>(bytes.size()) > limit_) {
    if (auto rotated = RotateLocked(); !rotated) {
      return std::unexpected(rotated.error());
    }
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Bytes that did get out before the failure are in the file and must count towards the
      // limit.
      size_ += static_cast<std::int64_t>(written);
      return std::unexpected(errors::PathError("write", path_.native(), errno));
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

// Not final: a later Write opens the file again.
errors::Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    return {};
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    return std::unexpected(errors::PathError("close", path_.native(), errno));
  }
  return {};
}

errors::Result<std::shared_ptr<RotatingFile>> SetupLogFile(const fs::path& path) {
  const fs::path dir = path.parent_path();
  // A bare file name has no parent, so there is no folder to make.
  if (!dir.empty()) {
    if (auto made = files::MkdirAll(dir, 0700); !made) {
      return std::unexpected(errors::Wrap(made.error(), "create log directory"));
    }
  }
  auto file = std::make_shared<RotatingFile>(path);
  if (auto opened = file->Open(); !opened) {
    return std::unexpected(errors::Wrap(opened.error(), "open log"));
  }
  // Installed only after the open succeeded, so a failure leaves the logger's current file in
  // place.
  SetLogFile(file);
  return file;
}

void InitLogFile(bool force) {
  const char* env = std::getenv(std::string(kLogFileVariable).c_str());
  if (!force && (env == nullptr || *env == '\0')) {
    return;
  }
  const fs::path path = LogFilePath();
  auto file = SetupLogFile(path);
  if (!file) {
    LogStderr(text::Sprintf("WARNING: file logging disabled: %v", file.error()));
    return;
  }
  Logf("Logging to %s", path);
}

std::string LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024/01.
  std::string line = text::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void Log(std::string_view message) {
  // The time is taken before the lock, so under contention lines can land slightly out of time
  // order.
  const std::string line = LogLine(message);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  WriteAll(logger.stderr_fd, line);
  if (logger.file) {
    (void)logger.file->Write(line);
  }
}

void LogStderr(std::string_view message) {
  const std::string line = LogLine(message);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  WriteAll(logger.stderr_fd, line);
}

void Fatal(std::string_view message) {
  Log(message);
  // Skips exit handlers and static destructors; the line is already out, as Log writes straight to
  // the descriptors without a buffer.
  std::_Exit(1);
}

// The logger does not own the descriptor: the caller keeps it open while it is set and closes it
// afterwards.
void SetLogStderrFd(int fd) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.stderr_fd = fd;
}

void SetLogFile(std::shared_ptr<RotatingFile> file) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.file = std::move(file);
}

}  // namespace quorvane::service
