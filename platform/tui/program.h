// The event loop. A model is a plain value with three members:
//
//   Cmd Init() const;                              // the first command, or none
//   std::pair<M, Cmd> Update(const Msg&) const;    // the next model and what to do next
//   std::string View() const;                      // the whole screen as text
//
// Run draws the model, then hands it every message (keys, window sizes, ticks, results of commands) one at
// a time on the calling thread, and redraws when the view changed, until a quit command. It gives back
// the last model. Update and View never run on another thread, so models need no locks; commands that run
// functions do so on worker threads and come back as one message each. Quitting does not wait for them on
// screen: the loop ends at once and their late messages are dropped, but Run restores the terminal and then
// waits for the workers still running before it returns, so that none outlives it (a process that exits
// while a worker is inside OpenSSL, or any library with per-thread state, leaves that state torn).
//
// The terminal is restored on every way out: a quit, a failure (Run returns it), an exception thrown by
// the model or a command (Run returns it as an error), exit(), and SIGINT, SIGTERM, SIGHUP and SIGQUIT sent
// from outside (keys send no signals in raw mode). After SIGINT Run returns an Interrupted error; the
// others are raised again once the terminal is back, so that the process ends the way the sender asked
// (Run returns the error, after waiting for the workers, only when the signal was ignored or handled
// elsewhere).
#pragma once

#include <unistd.h>

#include <chrono>
#include <concepts>
#include <string>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/keys.h"
#include "platform/tui/msg.h"

namespace quorvane::tui {

template <class M>
concept Model = std::copyable<M> && requires(const M& m, const Msg& msg) {
  { m.Init() } -> std::convertible_to<Cmd>;
  { m.Update(msg) } -> std::convertible_to<std::pair<M, Cmd>>;
  { m.View() } -> std::convertible_to<std::string>;
};

struct Options {
  // Settable so that tests can run a program on a pseudo-terminal. Standard input that is no terminal, under
  // a screen that is one, is replaced by the process's controlling terminal where it has one: keys are read
  // from the terminal only.
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  bool alt_screen = true;
  // Off leaves the process's signal dispositions alone (the caller then restores nothing on a signal).
  bool catch_signals = true;
  std::chrono::milliseconds escape_wait = kEscapeWait;
};

// Interrupted is the detail of the error Run returns when a signal ended the loop.
struct Interrupted {
  int signal = 0;
};

namespace internal {

class ModelBox {
 public:
  virtual ~ModelBox() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

errors::Status RunLoop(ModelBox& model, const Options& options);

}  // namespace internal

// Run runs `model` until it quits and returns its last state. It fails when another Run is in progress,
// when the terminal cannot be set up or read, when a command throws, or when a signal ends it.
template <Model M>
errors::Result<M> Run(M model, const Options& options = {}) {
  class Box final : public internal::ModelBox {
   public:
    explicit Box(M m) : m_(std::move(m)) {}
    Cmd Init() override { return m_.Init(); }
    Cmd Update(const Msg& msg) override {
      std::pair<M, Cmd> next = m_.Update(msg);
      m_ = std::move(next.first);
      return std::move(next.second);
    }
    std::string View() override { return m_.View(); }
    M Take() { return std::move(m_); }

   private:
    M m_;
  };
  Box box(std::move(model));
  if (auto status = internal::RunLoop(box, options); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return box.Take();
}

}  // namespace quorvane::tui
