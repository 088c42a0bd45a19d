// InputPipe is the input a test types into: a pipe whose read end a reader under test takes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::test {

class InputPipe {
 public:
  InputPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~InputPipe() {
    CloseInput();
    ::close(fds_[0]);
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  int ReadEnd() const { return fds_[0]; }
  // Type writes `text` as if typed; CloseInput ends the input (the reader then meets its end).
  void Type(std::string_view text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace quorvane::test
