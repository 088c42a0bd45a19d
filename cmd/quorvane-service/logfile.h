// The service's log: one process-wide logger writing "YYYY/MM/DD HH:MM:SS message" lines to standard error
// and, once set up, to a log file rotated at 5 MiB with one backup (the path plus ".1").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/console/safe_text.h"
#include "platform/errors/errors.h"
#include "internal/servicefiles/rotating_file.h"
#include "platform/text/format.h"

namespace quorvane::service {

using servicefiles::kLogRotateBytes;
using servicefiles::RotatingFile;

inline constexpr std::string_view kLogFileVariable = "QUORVANE_LOG_FILE";

// LogFilePath is QUORVANE_LOG_FILE when set and not empty, else logs/service.log in the home directory.
std::filesystem::path LogFilePath();


// SetupLogFile creates the file's folder (mode 0700) and opens the file: "create log directory: %w",
// "open log: %w". On success the logger writes every line to standard error and then to the file.
errors::Result<std::shared_ptr<RotatingFile>> SetupLogFile(const std::filesystem::path& path);

// InitLogFile sets up file logging at LogFilePath when `force` is set or QUORVANE_LOG_FILE is; a failure
// is logged to standard error ("WARNING: file logging disabled: %v") and the service goes on without.
void InitLogFile(bool force);

// Log writes one line. The file gets it even when standard error cannot be written.
void Log(std::string_view message);
// Logf builds the line as console::SprintfLine does: every text argument (a request's path or header, a
// peer's answer, a file name, a DID, an error that quotes one) is made safe and kept on the line, so a value
// can neither steer the terminal that shows the log nor forge a line of its own. Only console::Own text goes
// in as it is.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(console::SprintfLine(format, args...));
}
// LogStderr writes one line to standard error only.
void LogStderr(std::string_view message);

// Fatalf logs the line and ends the process with status 1 at once (the listener threads may be running,
// so nothing is torn down).
[[noreturn]] void Fatal(std::string_view message);
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(console::SprintfLine(format, args...));
}

// LogLine formats a message as the log writes it, at the local time now.
std::string LogLine(std::string_view message);

// For tests: where "standard error" goes (a descriptor), and the file the logger writes to (null for none).
void SetLogStderrFd(int fd);
void SetLogFile(std::shared_ptr<RotatingFile> file);

}  // namespace quorvane::service
