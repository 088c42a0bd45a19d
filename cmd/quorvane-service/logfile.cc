#include "cmd/quorvane-service/logfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cmd/quorvane-service/fsutil.h"
#include "internal/config/config.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

// The logger: standard error first, then the file, one whole line at a time.
struct Logger {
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
  return servicefiles::LogFileIn(config::QuorvaneDir());
}

errors::Result<std::shared_ptr<RotatingFile>> SetupLogFile(const fs::path& path) {
  auto file = servicefiles::OpenLogFile(path);
  if (file) {
    SetLogFile(*file);
  }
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
  std::string line = text::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void Log(std::string_view message) {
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
  std::_Exit(1);
}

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
