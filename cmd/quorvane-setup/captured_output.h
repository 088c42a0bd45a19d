// Output captured in quorvane-setup's tests: std::cout and std::cerr swapped for strings, an operation's two
// streams as strings, and a check that a menu operation prints nothing onto the full screen.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

#include "cmd/quorvane-setup/streams.h"

namespace quorvane::setupcli::testing {

// Captured swaps the buffers of std::cout and std::cerr for strings while it lives.
class Captured {
 public:
  Captured() : old_out_(std::cout.rdbuf(out_.rdbuf())), old_err_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~Captured() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

// Quietly runs `operation` with standard output and error captured at their descriptors and expects nothing
// on them: the full-screen menu's operations must not print onto the screen.
template <class F>
auto Quietly(const F& operation) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto outcome = operation();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "printed onto the full screen";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "printed onto the full screen";
  return outcome;
}

// CapturedStreams are an operation's two streams as strings.
struct CapturedStreams {
  std::ostringstream out;
  std::ostringstream err;
  Streams streams{out, err};
};

}  // namespace quorvane::setupcli::testing
