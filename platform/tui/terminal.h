// The terminal under the event loop: raw mode over termios with the screen set up for drawing, restored
// on every way out, and the signals that must restore it.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>

#include "platform/errors/errors.h"
#include "platform/tui/msg.h"

namespace quorvane::tui {

// QuerySize asks the terminal on `fd` for its size; nothing when `fd` is not a terminal.
std::optional<WindowSizeMsg> QuerySize(int fd);

// TerminalSession puts the terminal into raw mode (when `in_fd` is one) and, with `alt_screen`, onto the
// alternate screen, with the cursor hidden. Restore (also run by the destructor, and at exit() while the
// session is open) puts everything back as it was; it may run more than once.
class TerminalSession {
 public:
  static errors::Result<std::unique_ptr<TerminalSession>> Open(int in_fd, int out_fd, bool alt_screen);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void Restore();

 private:
  TerminalSession(int in_fd, int out_fd, bool alt_screen) : in_fd_(in_fd), out_fd_(out_fd), alt_screen_(alt_screen) {}

  int in_fd_;
  int out_fd_;
  bool alt_screen_;
  std::optional<termios> saved_;
  bool open_ = false;
};

// WriteAll writes every byte of `data` to `fd`, waiting when the descriptor is non-blocking and full.
errors::Status WriteAll(int fd, std::string_view data);

// SignalWatch catches SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGWINCH while it lives. The handler only
// records the signal and writes one byte to a wake-up pipe whose read end is `wake_fd()`, so that the
// loop's poll wakes up; the loop then restores the terminal itself. The destructor puts back the
// dispositions found at install. The pipe is made once and kept open for the life of the process: a
// handler still running on another thread when the watch ends then writes into it, never into a
// descriptor that meanwhile names someone else's socket or file.
class SignalWatch {
 public:
  static errors::Result<std::unique_ptr<SignalWatch>> Install();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // wake_fd is the read end of the wake-up pipe (non-blocking), to poll for reading.
  int wake_fd() const;
  // TakePending empties the wake-up pipe and gives the signals caught since the last call, as a bit per
  // signal number.
  static unsigned TakePending();
  // Uninstall puts the old dispositions back now (the destructor then does nothing).
  void Uninstall();

 private:
  SignalWatch() = default;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace quorvane::tui
