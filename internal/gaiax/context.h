// What bounds a long exchange (an ACME order with its manual DNS step): a deadline and a stop request,
// both optional.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "platform/errors/errors.h"

namespace quorvane::gaiax {

struct Context {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;
  std::stop_token stop;

  // WithTimeout is a context that ends `timeout` from now or when `stop` is requested.
  static Context WithTimeout(std::chrono::nanoseconds timeout, std::stop_token stop = {}) {
    return Context{Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), std::move(stop)};
  }

  // Err is none while the context lasts, then "context canceled" or "context deadline exceeded".
  std::optional<errors::Error> Err() const {
    if (stop.stop_requested()) {
      return errors::New("context canceled");
    }
    if (deadline && Clock::now() >= *deadline) {
      return errors::New("context deadline exceeded");
    }
    return std::nullopt;
  }
};

}  // namespace quorvane::gaiax
