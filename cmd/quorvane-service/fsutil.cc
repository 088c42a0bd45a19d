/*
 * Finds the running program through Linux's /proc link and reads environment variables, reporting
 * failure as an empty result.
 */
#include "cmd/quorvane-service/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quorvane::service {

namespace fs = std::filesystem;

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
  // A std::string must not be built from a null pointer, hence the test.
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace quorvane::service
