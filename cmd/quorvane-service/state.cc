/*
 * Guards one flag with a mutex and wakes waiters after setting it, so a close between check and
 * sleep is never missed.
 */
#include "cmd/quorvane-service/state.h"

namespace quorvane::service {

void StopSignal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

}  // namespace quorvane::service
