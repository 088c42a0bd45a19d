// UniqueFd owns a file descriptor and closes it once; UniqueDir does the same for a folder's stream.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <utility>

#include "platform/handle/handle.h"

namespace quorvane::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Release hands the descriptor to the caller, who closes it from now on.
  int Release() { return std::exchange(fd_, -1); }
  // Close closes now and gives close's result (0, or -1 with errno set); the descriptor is gone either way.
  int Close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }
  void Reset() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

 private:
  int fd_ = -1;
};

// UniqueDir owns a folder's stream (opendir, fdopendir; the descriptor it was opened from goes with it).
using UniqueDir = handle::Owned<DIR, ::closedir>;

}  // namespace quorvane::files
