// The files one request makes (an uploaded document, its sidecar, a fetched DID document) live in a folder
// of that request alone: made with mode 0700 under a random name in the system's temporary directory, and
// removed with everything in it when the request ends, on every way out of the handler.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::service {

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

  // CreateFile creates `name` in the folder (never replacing a file) with mode 0600 and writes `bytes`: an
  // uploaded document.
  errors::Result<std::filesystem::path> CreateFile(std::string_view name, std::span<const std::uint8_t> bytes) const;
  // ReplaceFile writes `name` through the atomic write with mode 0644: a sidecar, a fetched DID document.
  // Nothing is flushed to disk: the file goes with the request.
  errors::Result<std::filesystem::path> ReplaceFile(std::string_view name, std::string_view bytes) const;

 private:
  explicit RequestDir(std::filesystem::path path) : path_(std::move(path)) {}
  void Remove();

  std::filesystem::path path_;
};

// FileExtension is the text from the last dot after the last "/" or "\" of `name`, "" when there is none.
std::string_view FileExtension(std::string_view name);


}  // namespace quorvane::service
