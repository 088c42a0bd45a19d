/*
 * Locates the folder that holds config.json and the identities, builds paths below it, and checks
 * that an identity id can serve as a single folder name. The variables are read again at each
 * call, so a change to them takes effect at once.
 */
#include "internal/config/home.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/config/config.h"
#include "platform/files/paths.h"

namespace quorvane::config {
namespace internal {

std::optional<std::string> UserHomeDir() {
  // A Windows account has USERPROFILE and often no HOME.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* home = std::getenv(name); home != nullptr && *home != '\0') {
      return std::string(home);
    }
  }
  return std::nullopt;
}

}  // namespace internal

std::filesystem::path QuorvaneDir() {
  if (const char* dir = std::getenv(std::string(kHomeVariable).c_str()); dir != nullptr && *dir != '\0') {
    return dir;
  }
  auto home = internal::UserHomeDir();
  if (!home) {
    // With no home known the path is relative and so depends on the working directory.
    return ".quorvane";
  }
  return files::JoinPath(*home, ".quorvane");
}

std::filesystem::path ConfigPath() { return files::JoinPath(QuorvaneDir().string(), kConfigFileName); }

std::filesystem::path IdentityDir(const std::filesystem::path& home, std::string_view id) {
  return files::JoinPath(files::JoinPath(home.string(), "identities"), id);
}

bool IsFolderName(std::string_view name) {
  // The length is spelled out because the set includes a NUL, at which a view made from the bare
  // literal would end.
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

errors::Status CheckIdentityID(std::string_view id) {
  if (!IsFolderName(id)) {
    return errors::Failf("identity id %q cannot name a folder of its own below identities", id);
  }
  return {};
}

}  // namespace quorvane::config
