#include "internal/config/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/config/files.h"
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

// MoveInNew renames `temp` to `path` unless `path` exists (errno EEXIST then). File systems without a
// no-replace rename get a hard link and the removal of the temporary name, which is as exclusive.
bool MoveInNew(const fs::path& temp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    return false;
  }
  ::unlink(temp.c_str());
  return true;
}

}  // namespace

errors::Result<AtomicFileWriter> AtomicFileWriter::Create(const fs::path& path, mode_t mode,
                                                          Durability durability) {
  if (path.filename().empty()) {
    return errors::Fail(errors::PathError("open", path.native(), EISDIR));
  }
  fs::path temp_path;
  auto fd = CreateTemp(path, mode, temp_path);
  if (!fd) {
    return errors::Fail(std::move(fd.error()));
  }
  AtomicFileWriter writer(path, std::move(temp_path), std::move(*fd), durability);
  if (::fchmod(writer.fd_.get(), mode & 07777) != 0) {
    return errors::Fail(errors::PathError("chmod", writer.temp_.native(), errno));
  }
  return writer;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      durability_(other.durability_),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    durability_ = other.durability_;
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Discard() {
  fd_.Reset();
  if (!committed_) {
    ::unlink(temp_.c_str());
    committed_ = true;
  }
}

errors::Status AtomicFileWriter::Write(std::string_view data) {
  if (!fd_) {
    return errors::Fail(errors::PathError("write", temp_.native(), EBADF));
  }
  return WriteAll(fd_.get(), temp_, data);
}

errors::Status AtomicFileWriter::Write(std::span<const std::uint8_t> data) {
  return Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

errors::Status AtomicFileWriter::Commit() { return Finish(true); }

errors::Status AtomicFileWriter::CommitNew() { return Finish(false); }

errors::Status AtomicFileWriter::Finish(bool replace) {
  if (!fd_) {
    return errors::Fail(errors::PathError("close", temp_.native(), EBADF));
  }
  const std::string& temp_name = temp_.native();
  if (durability_ == Durability::kSynced && ::fsync(fd_.get()) != 0) {
    return errors::Fail(errors::PathError("sync", temp_name, errno));
  }
  // Linux closes the descriptor even when close reports EINTR; only real errors count.
  if (fd_.Close() != 0 && errno != EINTR) {
    return errors::Fail(errors::PathError("close", temp_name, errno));
  }
  if (replace ? ::rename(temp_.c_str(), path_.c_str()) != 0 : !MoveInNew(temp_, path_)) {
    int err = errno;
    return errors::Fail(errors::PathError("rename", text::Sprintf("%s %s", temp_name, path_.native()), err));
  }
  committed_ = true;
  if (durability_ == Durability::kVolatile) {
    return {};
  }
  return SyncDir(path_.has_parent_path() ? path_.parent_path() : fs::path("."));
}

errors::Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) {
    return errors::Fail(std::move(writer.error()));
  }
  if (auto written = writer->Write(data); !written) {
    return written;
  }
  return writer->Commit();
}

errors::Status WriteNewFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) {
    return errors::Fail(std::move(writer.error()));
  }
  if (auto written = writer->Write(data); !written) {
    return written;
  }
  return writer->CommitNew();
}

}  // namespace quorvane::config
