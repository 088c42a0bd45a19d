// Re-basing of key paths recorded by a home directory that has since moved.
#include <string>

#include "internal/config/config.h"
#include "internal/config/home.h"
#include "internal/config/strings.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace quorvane::config {

std::string ResolveKeyPath(std::string_view path_in, std::string_view config_dir) {
  std::string path(path_in);
  if (path.empty() || config_dir.empty() || files::Exists(path)) {
    return path;
  }
  auto home = internal::UserHomeDir();
  if (!home) {
    return path;
  }
  auto rel = files::RelPath(*home, path);
  if (!rel) {
    return path;
  }
  // Paths recorded on Windows use back-slashes.
  std::string slashed = internal::ReplaceAll(*rel, "\\", "/");
  std::size_t slash = slashed.find('/');
  // The first element begins with ".quorvane" exactly when the whole does, since that holds no slash.
  if (slash == std::string::npos || !slashed.starts_with(".quorvane")) {
    return path;
  }
  std::string candidate = files::JoinPath(config_dir, slashed.substr(slash + 1));
  if (candidate != path && files::Exists(candidate)) {
    return candidate;
  }
  return path;
}

}  // namespace quorvane::config
