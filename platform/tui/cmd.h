// Commands: what an Update asks the event loop to do next. A command either runs a function beside the
// loop (on a worker thread) and posts its result as one message, delivers a message after a delay, delivers
// one at once, ends the loop, or does several of these at once.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/tui/msg.h"

namespace quorvane::tui {

class Cmd {
 public:
  enum class Kind { kNone, kRun, kSend, kTick, kQuit, kBatch };
  using Func = std::function<Msg()>;

  // The empty command does nothing.
  Cmd() = default;
  // A function run on a worker thread; the message it returns is posted to the loop (an empty one is not).
  template <class F>
  requires(std::invocable<F&>&& std::convertible_to<std::invoke_result_t<F&>, Msg> &&
           !std::same_as<std::remove_cvref_t<F>, Cmd>) Cmd(F fn)
      : Cmd(Kind::kRun, Func([f = std::move(fn)]() mutable -> Msg { return f(); })) {}  // NOLINT

  Kind kind() const;
  explicit operator bool() const { return kind() != Kind::kNone; }

  // What the command carries, for the loop and for tests of models: the delay of a tick, the message of a
  // tick or send, the parts of a batch, the function of a run.
  std::chrono::milliseconds Delay() const;
  const Msg& Message() const;
  const std::vector<Cmd>& Parts() const;
  const Func& Function() const;

 private:
  friend Cmd Quit();
  friend Cmd Send(Msg msg);
  friend Cmd Tick(std::chrono::milliseconds delay, Msg msg);
  friend Cmd Batch(std::vector<Cmd> cmds);
  struct Node;
  Cmd(Kind kind, Func fn);
  explicit Cmd(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;  // shared: models copy their commands freely
};

// Quit ends the event loop; messages still queued are dropped and the results of running commands are
// ignored (Run waits for those commands to end before it returns).
Cmd Quit();
// Send delivers `msg` to Update at once, on the loop's own thread (no worker).
Cmd Send(Msg msg);
// Tick delivers `msg` after `delay`, from the loop's own timer queue.
Cmd Tick(std::chrono::milliseconds delay, Msg msg);
// Batch starts every command at once. Empty commands are dropped; a batch of one is that command.
Cmd Batch(std::vector<Cmd> cmds);

// RunNow is for tests of models: it carries out `cmd` at once on the calling thread (ticks without their
// wait, functions called directly) and gives the messages it yields in order, a QuitMsg for a quit.
std::vector<Msg> RunNow(const Cmd& cmd);

}  // namespace quorvane::tui
