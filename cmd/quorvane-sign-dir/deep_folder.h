// A folder whose path is too long to open, even for root: the one way a test can make a folder unreadable
// on a machine where it runs with every permission. Built and removed through descriptors.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::signdir::testutil {

class DeepFolder {
 public:
  // Makes `depth` nested folders of 200-byte names under `parent`, with a file "deep.txt" at the bottom.
  explicit DeepFolder(const std::filesystem::path& parent, int depth = 25) {
    fds_.push_back(::open(parent.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < depth && fds_.back() >= 0; ++i) {
      ::mkdirat(fds_.back(), step_.c_str(), 0700);
      fds_.push_back(::openat(fds_.back(), step_.c_str(), O_RDONLY | O_DIRECTORY));
    }
    if (fds_.back() >= 0) {
      const int file = ::openat(fds_.back(), "deep.txt", O_WRONLY | O_CREAT, 0600);
      ok_ = file >= 0;
      if (file >= 0) {
        ::close(file);
      }
    }
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;
  // Removes the chain from the bottom up; removal by path could not reach it.
  ~DeepFolder() {
    if (fds_.back() >= 0) {
      ::unlinkat(fds_.back(), "deep.txt", 0);
    }
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      if (fds_[i] >= 0) {
        ::close(fds_[i]);
      }
      if (fds_[i - 1] >= 0) {
        ::unlinkat(fds_[i - 1], step_.c_str(), AT_REMOVEDIR);
      }
    }
    if (fds_[0] >= 0) {
      ::close(fds_[0]);
    }
  }
  bool ok() const { return ok_; }
  // Top is the first folder of the chain, as a name under the parent.
  const std::string& top() const { return step_; }

 private:
  std::string step_ = std::string(200, 'd');
  std::vector<int> fds_;
  bool ok_ = false;
};

}  // namespace quorvane::signdir::testutil
