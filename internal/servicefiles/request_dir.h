// The files one request makes (an uploaded document, its sidecar, a fetched DID document) live in a folder
// of that request alone: made with mode 0700 under a random name in the system's temporary directory, and
// removed with everything in it when the request ends, on every way out of the handler. No other user can
// plant a link at the names written in it, and two requests never meet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::servicefiles {

// SystemTempDir is the system's temporary directory: TMPDIR when it is absolute, else /tmp.
std::filesystem::path SystemTempDir();

class RequestDir {
 public:
  // Create makes "<temporary directory>/<prefix>XXXXXX" with a random suffix.
  static errors::Result<RequestDir> Create(std::string_view prefix);

  RequestDir(RequestDir&& other) noexcept;
  RequestDir& operator=(RequestDir&& other) noexcept;
  RequestDir(const RequestDir&) = delete;
  RequestDir& operator=(const RequestDir&) = delete;
  ~RequestDir();

  const std::filesystem::path& Path() const { return path_; }

  // CreateFile creates `name` in the folder (never replacing a file, never through a link) with `mode` and
  // writes `bytes`: an uploaded document.
  errors::Result<std::filesystem::path> CreateFile(std::string_view name, std::span<const std::uint8_t> bytes,
                                                   mode_t mode = 0600) const;
  // ReplaceFile writes `name` through the atomic write with mode 0644: a sidecar, a fetched DID document.
  // Nothing is flushed to disk: the file goes with the request.
  errors::Result<std::filesystem::path> ReplaceFile(std::string_view name, std::string_view bytes) const;

 private:
  explicit RequestDir(std::filesystem::path path) : path_(std::move(path)) {}
  void Remove();

  std::filesystem::path path_;
};

}  // namespace quorvane::servicefiles
