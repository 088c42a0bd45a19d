// A request's copy of an uploaded file held in memory alone: an anonymous memory file that the verifier
// opens by this process's path for it. Nothing of it reaches a disk, no folder is made or removed for it
// (on a busy disk those steps wait on the file system's journal for tens of milliseconds), and it is gone
// when the object goes, however the request ends, also when the process dies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/config/unique_fd.h"
#include "internal/errors/errors.h"

namespace quorvane::service {

class MemoryFile {
 public:
  // Create makes a memory file holding `bytes`; `label` names it in the system's listings of open files
  // only. It fails where the system has no memory files or no path to an open one.
  static errors::Result<MemoryFile> Create(std::string_view label, std::span<const std::uint8_t> bytes);
  static errors::Result<MemoryFile> Create(std::string_view label, std::string_view bytes);

  // Path opens the file anew for as long as this object lives ("/proc/self/fd/<n>").
  const std::string& Path() const { return path_; }

 private:
  MemoryFile(config::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  config::UniqueFd fd_;
  std::string path_;
};

}  // namespace quorvane::service
