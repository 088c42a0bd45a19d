#include "cmd/quorvane-service/fsutil.h"

#include <fcntl.h>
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

errors::Result<std::string> ReadFileBytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errors::Fail(errors::PathError("open", path.native(), errno));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", path.native(), e));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path SystemTempDir() {
  fs::path tmp = Env("TMPDIR");
  return tmp.is_absolute() ? tmp : fs::path("/tmp");
}

}  // namespace quorvane::service
