#include "cmd/quorvane-service/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quorvane::service {

namespace fs = std::filesystem;

errors::Status MkdirAll(const fs::path& dir, mode_t mode) {
  fs::path so_far;
  for (const fs::path& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), mode) == 0 || errno == EEXIST) {
      continue;
    }
    const int e = errno;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;  // "/" and the like answer EPERM or EROFS although they exist
    }
    return std::unexpected(errors::PathError("mkdir", so_far.native(), e));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(errors::PathError("mkdir", dir.native(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(errors::PathError("mkdir", dir.native(), ENOTDIR));
  }
  return {};
}

std::optional<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !p.is_absolute()) {
    return std::nullopt;
  }
  return p;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace quorvane::service
