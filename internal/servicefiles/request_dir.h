// The files one request makes (an uploaded document, its sidecar, a fetched DID document) live in a folder
// of that request alone: made with mode 0700 under a random name in the system's temporary directory, and
// removed with everything in it when the request ends, on every way out of the handler. No other user can
// plant a link at the names written in it, and two requests never meet.
//
// A request holds its folder (a shared flock on it) while it lives. A process that was killed leaves its
// folders behind, unheld, with the uploaded documents in them: the service's next start removes those
// (RemoveLeftRequestDirs), and never a folder a running request of another service still holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/files/unique_fd.h"

namespace quorvane::servicefiles {

// The prefixes of the service's request folders.
inline constexpr std::string_view kSignRequestPrefix = "quorvane-sign-";
inline constexpr std::string_view kVerifyDIDRequestPrefix = "quorvane-verify-did-";
inline constexpr std::string_view kServiceRequestPrefixes[] = {kSignRequestPrefix, kVerifyDIDRequestPrefix};

// RemoveLeftRequestDirs removes, from the system's temporary directory, the request folders that no
// request holds: folders of this user named by one of `prefixes` and the random part that Create adds.
// It gives how many it removed.
int RemoveLeftRequestDirs(std::span<const std::string_view> prefixes);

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
  RequestDir(std::filesystem::path path, files::UniqueFd hold) : path_(std::move(path)), hold_(std::move(hold)) {}
  void Remove();

  std::filesystem::path path_;
  files::UniqueFd hold_;  // the folder, opened and flocked while the request lives
};

}  // namespace quorvane::servicefiles
