/*
 * Reads whole files through POSIX descriptors, creates folder chains and compares paths. ReadFile
 * and ReadRegularFile differ in how they open the file; both then pass the descriptor to ReadAll,
 * which reads to the end. System failures are reported with the step, the path and the errno of
 * the call that failed.
 */
#include "internal/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/config/paths.h"
#include "internal/config/unique_fd.h"

namespace quorvane::config {

namespace {

// Reads until read returns 0 and does not rely on a size known beforehand. A 3 MiB file takes at
// least three reads through the 1 MiB buffer, plus the last one that finds the end.
errors::Result<std::string> ReadAll(const UniqueFd& fd, const std::filesystem::path& path) {
  std::string data;
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal arrived before any data was read, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errors::Fail(errors::PathError("read", path.native(), errno));
    }
    if (n == 0) {
      return data;
    }
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

errors::Result<std::string> ReadFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return errors::Fail(errors::PathError("open", path.native(), errno));
  }
  return ReadAll(fd, path);
}

errors::Result<std::string> ReadRegularFile(const std::filesystem::path& path) {
  auto fd = OpenRegularFile(path);
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  return ReadAll(*fd, path);
}

errors::Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path) {
  for (;;) {
    // O_NONBLOCK keeps open from waiting for a pipe's writer; on a regular file it changes nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      if (errno == EINTR) {
        continue;
      }
      return errors::Fail(errors::PathError("open", path.native(), errno));
    }
    struct stat st {};
    // Asking the open descriptor, not the path, means the file checked is the file read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
      return errors::Fail(errors::PathError("stat", path.native(), errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return errors::Failf("open %s: not a regular file", path.native());
    }
    return fd;
  }
}

errors::Status MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path so_far;
  for (const std::filesystem::path& part : dir) {
    // "/a/b" is tried as "/", "/a" and "/a/b".
    so_far /= part;
    if (::mkdir(so_far.c_str(), mode) == 0 || errno == EEXIST) {
      continue;
    }
    // Saved because stat may overwrite errno, and the error should give mkdir's reason.
    const int e = errno;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return errors::Fail(errors::PathError("mkdir", so_far.native(), e));
  }
  // EEXIST was accepted above without asking what exists, so a plain file at dir is caught here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return errors::Fail(errors::PathError("mkdir", dir.native(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return errors::Fail(errors::PathError("mkdir", dir.native(), ENOTDIR));
  }
  return {};
}

bool SameFile(std::string_view a, std::string_view b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto absolute = [&](std::string_view p) {
    fs::path abs = fs::absolute(fs::path(p), ec);
    return internal::CleanPath(ec ? std::string(p) : abs.native());
  };
  if (absolute(a) == absolute(b)) {
    return true;
  }
  // A failed lookup, such as for a missing path, counts as different files.
  return fs::equivalent(fs::path(a), fs::path(b), ec) && !ec;
}

}  // namespace quorvane::config
