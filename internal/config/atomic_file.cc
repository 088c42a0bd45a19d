#include "internal/config/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "internal/config/unique_fd.h"
#include "platform/text/format.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;

// The name only has to be new (O_EXCL checks that); randomness keeps concurrent writers from colliding.
std::uint32_t RandomNumber() {
  std::uint32_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) {
    return n;
  }
  static std::atomic<std::uint32_t> counter{0};
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(ticks) ^ (static_cast<std::uint32_t>(::getpid()) << 16) ^ counter++;
}

// TempFile is the temporary file of one write: closed and removed on every way out unless renamed.
class TempFile {
 public:
  TempFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (!renamed_) {
      ::unlink(path_.c_str());
    }
  }

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int Close() { return fd_.Close(); }
  void MarkRenamed() { renamed_ = true; }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool renamed_ = false;
};

constexpr int kMaxNameTries = 10000;

// CreateTemp makes the temporary file beside `path`. It is created with the final permission bits (the
// umask can only narrow them) and then set to exactly `mode`, before any data is in it, so a file meant
// for the owner alone is never readable by others.
errors::Result<UniqueFd> CreateTemp(const fs::path& path, mode_t mode, fs::path& temp) {
  const std::string base = "." + path.filename().native() + ".";
  for (int i = 0;; ++i) {
    temp = path.parent_path() / (base + std::to_string(RandomNumber()) + ".tmp");
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777));
    if (fd) {
      return fd;
    }
    if ((errno == EEXIST && i + 1 < kMaxNameTries) || errno == EINTR) {
      continue;
    }
    return errors::Fail(errors::PathError("open", temp.native(), errno));
  }
}

errors::Status WriteAll(int fd, const fs::path& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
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

// SyncDir makes the rename itself durable. File systems that cannot sync a directory say EINVAL.
errors::Status SyncDir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return errors::Fail(errors::PathError("open", dir.native(), errno));
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return errors::Fail(errors::PathError("sync", dir.native(), errno));
  }
  return {};
}

}  // namespace

errors::Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  if (path.filename().empty()) {
    return errors::Fail(errors::PathError("open", path.native(), EISDIR));
  }
  fs::path temp_path;
  auto fd = CreateTemp(path, mode, temp_path);
  if (!fd) {
    return errors::Fail(std::move(fd.error()));
  }
  TempFile temp(std::move(temp_path), std::move(*fd));
  const std::string& temp_name = temp.path().native();

  if (::fchmod(temp.fd(), mode & 07777) != 0) {
    return errors::Fail(errors::PathError("chmod", temp_name, errno));
  }
  if (auto written = WriteAll(temp.fd(), temp.path(), data); !written) {
    return written;
  }
  if (::fsync(temp.fd()) != 0) {
    return errors::Fail(errors::PathError("sync", temp_name, errno));
  }
  // Linux closes the descriptor even when close reports EINTR; only real errors count.
  if (temp.Close() != 0 && errno != EINTR) {
    return errors::Fail(errors::PathError("close", temp_name, errno));
  }
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    int err = errno;
    return errors::Fail(errors::PathError("rename", text::Sprintf("%s %s", temp_name, path.native()), err));
  }
  temp.MarkRenamed();
  return SyncDir(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

}  // namespace quorvane::config
