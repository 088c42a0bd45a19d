#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/files/paths.h"
#include "platform/files/unique_fd.h"
#include "platform/text/format.h"

namespace quorvane::files {

namespace {

// LimitText shows a size limit as the unit it was written in: "16 MiB", "64 KiB", "100 bytes".
std::string LimitText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return text::Sprintf("%d MiB", bytes / kMiB);
  }
  if (bytes >= kKiB && bytes % kKiB == 0) {
    return text::Sprintf("%d KiB", bytes / kKiB);
  }
  return text::Sprintf("%d bytes", bytes);
}

std::unexpected<errors::Error> TooLarge(const std::filesystem::path& path, std::size_t max_bytes) {
  return errors::Failf("read %s: larger than %s", path.native(), LimitText(max_bytes));
}

// OpenRegular is OpenRegularFile that also gives the file's facts. O_NOCTTY keeps a terminal from becoming
// ours; on a regular file it changes nothing.
errors::Result<UniqueFd> OpenRegular(const std::filesystem::path& path, struct stat& st) {
  return OpenRegularFileWith(path, O_RDONLY | O_NOCTTY, 0, st);
}

// ReadAll reads straight into the result: room for the size the file had when opened and one byte more, so
// an unchanged file takes one read and the next one sees its end; a file that grows meanwhile gets more room
// up to the limit and one byte, which tells that it went past.
errors::Result<std::string> ReadAll(const UniqueFd& fd, const std::filesystem::path& path, std::size_t size,
                                    std::size_t max_bytes) {
  const std::size_t room_limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string data(size + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > max_bytes) {
        return TooLarge(path, max_bytes);
      }
      data.resize(std::min(room_limit, std::max(data.size() * 2, std::size_t{64} << 10)));
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errors::Fail(errors::PathError("read", path.native(), errno));
    }
    if (n == 0) {
      data.resize(got);
      return data;
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

errors::Status WriteAll(int fd, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errors::Fail(errors::PathError("write", path.native(), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Result<UniqueFd> OpenRegularFileWith(const std::filesystem::path& path, int flags, mode_t mode,
                                             struct stat& st) {
  for (;;) {
    // O_NONBLOCK keeps open from waiting for a pipe's writer; on a regular file it changes nothing.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) {
      if (errno == EINTR) {
        continue;
      }
      return errors::Fail(errors::PathError("open", path.native(), errno));
    }
    if (::fstat(fd.get(), &st) != 0) {
      return errors::Fail(errors::PathError("stat", path.native(), errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return errors::Failf("open %s: not a regular file", path.native());
    }
    return fd;
  }
}

errors::Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return OpenRegular(path, st);
}

errors::Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st {};
  auto fd = OpenRegular(path, st);
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    return TooLarge(path, max_bytes);
  }
  return ReadAll(*fd, path, static_cast<std::size_t>(size), max_bytes);
}

errors::Status MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path so_far;
  for (const std::filesystem::path& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), mode) == 0 || errno == EEXIST) {
      continue;
    }
    const int e = errno;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return errors::Fail(errors::PathError("mkdir", so_far.native(), e));
  }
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
    return CleanPath(ec ? std::string(p) : abs.native());
  };
  if (absolute(a) == absolute(b)) {
    return true;
  }
  return fs::equivalent(fs::path(a), fs::path(b), ec) && !ec;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool EntryExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace quorvane::files
