#include "internal/config/lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "internal/config/lock_file.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/text/format.h"

// The service lock.
//
// Like the set-up lock an flock, taken without waiting: a second service is told at once. The file is
// removed by its holder at a clean stop while it still holds the flock; a contender that opened the old
// file meanwhile finds, once it holds the flock, that the name leads elsewhere, and opens it again. The
// holder's line is written right after the flock is taken; a contender that meets the lock in between
// reads an empty line for a moment and looks again.

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using lockfile::IdOf;
using lockfile::ReadHolderLine;
using lockfile::StillThere;

constexpr int kHolderLineTries = 50;
constexpr std::chrono::milliseconds kHolderLinePoll{10};

std::string RunningHolder(int fd, const fs::path& path) {
  for (int i = 0; i < kHolderLineTries; ++i) {
    if (auto line = ReadHolderLine(fd, path); line && !line->empty()) {
      return std::move(*line);
    }
    std::this_thread::sleep_for(kHolderLinePoll);
  }
  return "";
}

}  // namespace

errors::Result<ServiceLock> ServiceLock::Take(const fs::path& dir, std::string_view holder) {
  const fs::path path = dir / kServiceLockFileName;
  for (;;) {
    struct stat st{};
    auto fd = files::OpenRegularFileWith(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, st);
    if (!fd) {
      return std::unexpected(std::move(fd.error()));
    }
    auto locked = lockfile::Flock(fd->get(), path, LOCK_EX, lockfile::kNoWait);
    if (!locked) {
      return std::unexpected(std::move(locked.error()));
    }
    if (!*locked) {
      return errors::Fail(errors::Typed(ServiceRunning{RunningHolder(fd->get(), path)},
                                        text::Sprintf("a Quorvane service is already running on this home (%s)",
                                                      dir.native())));
    }
    if (!StillThere(path, IdOf(st), /*check_time=*/false)) {
      continue;  // its holder removed it as we opened it: lock the one there now
    }
    if (::ftruncate(fd->get(), 0) != 0) {
      return errors::Fail(errors::PathError("truncate", path.native(), errno));
    }
    if (auto written = files::WriteAll(fd->get(), path, holder); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return ServiceLock(path, std::move(*fd));
  }
}

ServiceLock& ServiceLock::operator=(ServiceLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

ServiceLock::~ServiceLock() { Release(); }

void ServiceLock::Release() {
  if (!fd_) {
    return;
  }
  struct stat st{};
  // Removed only while the name still leads to the file this hold locked.
  if (::fstat(fd_.get(), &st) == 0 && StillThere(path_, IdOf(st), /*check_time=*/false)) {
    ::unlink(path_.c_str());
  }
  fd_.Reset();
}

}  // namespace quorvane::config
