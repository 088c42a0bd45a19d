// Where a set-up reports while it runs. The command line shows everything as it comes; the full-screen
// menu, which owns the terminal, discards the installer's step lines and keeps what finishing a pending
// rotation said for its outcome.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>

namespace quorvane::setup {

// Progress is the sink of one set-up.
class Progress {
 public:
  virtual ~Progress() = default;
  // Steps takes the step lines ("  Generating Ed25519 signing key...", "  Member token saved ...").
  virtual std::ostream& Steps() = 0;
  // Recovery takes what finishing or clearing a pending rotation said.
  virtual std::ostream& Recovery() = 0;
  // Installing is told once, with the set-up lock held, right before the installer's first step.
  virtual void Installing() {}
};

// StreamProgress writes to the streams it is given and tells `installing`, when set.
class StreamProgress : public Progress {
 public:
  StreamProgress(std::ostream& steps, std::ostream& recovery, std::function<void()> installing = {})
      : steps_(steps), recovery_(recovery), installing_(std::move(installing)) {}
  std::ostream& Steps() override { return steps_; }
  std::ostream& Recovery() override { return recovery_; }
  void Installing() override {
    if (installing_) {
      installing_();
    }
  }

 private:
  std::ostream& steps_;
  std::ostream& recovery_;
  std::function<void()> installing_;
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

}  // namespace quorvane::setup
