// The local service's log file: appended to and rotated at 5 MiB with one backup (the path plus ".1").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/files/unique_fd.h"

namespace quorvane::servicefiles {

inline constexpr std::int64_t kLogRotateBytes = std::int64_t{5} << 20;

// LogFileIn is the service's log in `home`: logs/service.log.
inline std::filesystem::path LogFileIn(const std::filesystem::path& home) { return home / "logs" / "service.log"; }

// RotatingFile appends to a file and, before a write would take it past the limit, moves it to the
// backup name and starts a new one. It is safe for concurrent use.
class RotatingFile {
 public:
  explicit RotatingFile(std::filesystem::path path, std::int64_t limit = kLogRotateBytes);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Open opens (creating with mode 0600) the file for appending, unless it is open.
  errors::Status Open();
  // Write appends `bytes` whole, rotating first when the file is not empty and would pass the limit.
  errors::Result<std::size_t> Write(std::string_view bytes);
  // Close closes the file; the next Write opens it again.
  errors::Status Close();

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path BackupPath() const;

 private:
  errors::Status OpenLocked();
  errors::Status RotateLocked();

  std::mutex mu_;
  std::filesystem::path path_;
  std::int64_t limit_;
  files::UniqueFd fd_;
  std::int64_t size_ = 0;
};

// OpenLogFile creates the file's folder (mode 0700) and opens the file: "create log directory: %w",
// "open log: %w".
errors::Result<std::shared_ptr<RotatingFile>> OpenLogFile(const std::filesystem::path& path);

}  // namespace quorvane::servicefiles
