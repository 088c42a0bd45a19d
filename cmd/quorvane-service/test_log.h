// What the service's tests need of its log: its lines without time stamps, and its standard error in a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvane-service/logfile.h"
#include "test/temp_dir.h"

namespace quorvane::service::testing {

// LogMessages are the lines of the log text `text` without their time stamps.
inline std::vector<std::string> LogMessages(const std::string& text) {
  static const std::regex kStamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::regex_replace(line, kStamp, ""));
  }
  return lines;
}

// LogCapture takes the log's standard error into a file while it lives.
class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open((dir_.Path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SetLogStderrFd(fd_);
  }
  ~LogCapture() {
    SetLogStderrFd(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return LogMessages(dir_.Read("stderr")); }

 private:
  test::TempDir dir_;
  int fd_ = -1;
};

}  // namespace quorvane::service::testing
