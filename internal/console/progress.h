// How a workflow tells its front end what it does as it goes. The workflows print nothing themselves: the
// command line hands them standard output and standard error, the full-screen menu streams of its own (one
// that discards the installer's step lines, one that keeps what finishing interrupted writers said for the
// outcome it shows).
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>

namespace quorvane::console {

// Progress is the sink of one workflow. Every line written to it is whole, ends in a line break and has its
// outside text made safe already.
struct Progress {
  // out takes the step lines ("  Generating Ed25519 signing key...", "  Pushed to managed service").
  std::ostream& out;
  // err takes the warnings, and the errors a workflow says as lines and goes on.
  std::ostream& err = out;
  // recovery takes what finishing or clearing the work of interrupted writers said (a rotation finished,
  // a leftover removed) before the workflow's own steps.
  std::ostream& recovery = out;
  // installing is told once, with the set-up lock held, right before an installer's first step; empty:
  // nobody asks.
  std::function<void()> installing = {};

  void Installing() const {
    if (installing) {
      installing();
    }
  }
};

// DiscardingStream is a writer without state: every write succeeds in full and nothing is kept.
class DiscardingStream : public std::ostream {
 public:
  DiscardingStream() : std::ostream(&buffer_) {}

 private:
  class Buffer : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  Buffer buffer_;
};

}  // namespace quorvane::console
