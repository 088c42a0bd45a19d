// Work started from an interface that must not be cut off when the user leaves: a file being written by a
// background command. Run itself waits for the workers it started before it returns; PendingWork says the
// same of the commands a caller tracks, counted from the moment each is made, whoever runs them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"

namespace quorvane::tui {

// PendingWork counts the tracked commands that have not finished yet.
class PendingWork {
 public:
  void Begin();
  void End();
  // Wait returns once every tracked command has finished or been dropped without running.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Tracked is a command that runs `fn` on a worker and counts in `pending` from the moment it is made, so
// that a quit before the worker starts still waits; the count ends when `fn` returns, or when the command
// is dropped without ever running.
Cmd Tracked(std::shared_ptr<PendingWork> pending, std::function<Msg()> fn);

}  // namespace quorvane::tui
