#include "platform/tui/pending.h"

#include <utility>

namespace quorvane::tui {
namespace {

// Counted holds one count for as long as it lives or until Finish.
class Counted {
 public:
  explicit Counted(std::shared_ptr<PendingWork> pending) : pending_(std::move(pending)) { pending_->Begin(); }
  ~Counted() { Finish(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  void Finish() {
    if (!std::exchange(finished_, true)) {
      pending_->End();
    }
  }

 private:
  std::shared_ptr<PendingWork> pending_;
  bool finished_ = false;  // touched only by the one worker that runs the command, or by the last owner
};

}  // namespace

void PendingWork::Begin() {
  std::lock_guard lock(mu_);
  ++running_;
}

void PendingWork::End() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_all();
}

void PendingWork::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

Cmd Tracked(std::shared_ptr<PendingWork> pending, std::function<Msg()> fn) {
  auto counted = std::make_shared<Counted>(std::move(pending));
  return Cmd([counted, fn = std::move(fn)]() -> Msg {
    Msg msg = fn();
    counted->Finish();
    return msg;
  });
}

}  // namespace quorvane::tui
