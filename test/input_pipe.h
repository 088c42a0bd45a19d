// InputPipe is the input a test types into: a pipe whose read end a reader under test takes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::test {

//
// The readers under test read on threads of their own that may outlive the test (a shared reader drops a
// read in progress without waiting for it). So the end of a pipe ends only the input: the read end stays
// open for the life of the process, and a late read meets the end of the input, never a descriptor number
// that a later test has opened again for something else.
class InputPipe {
 public:
  InputPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~InputPipe() { CloseInput(); }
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
