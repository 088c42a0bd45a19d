/*
 * Turns a caller's context, time-out and optional client into the limits of one HTTP request.
 * Bound settles the time-out first, because the absolute deadline is built from it. A client
 * replaces request.timeout with its own, but the deadline still holds.
 */
#include "internal/timestamp/transport.h"

#include <algorithm>

namespace quorvane::timestamp::internal {

std::chrono::nanoseconds EffectiveTimeout(std::chrono::nanoseconds timeout) {
  return timeout < std::chrono::nanoseconds(1) ? std::chrono::nanoseconds(kDefaultTimeout) : timeout;
}

void Bound(http::Request& request, const Context& ctx, std::chrono::nanoseconds timeout, const HttpClient* client) {
  timeout = EffectiveTimeout(timeout);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (ctx.deadline) {
    deadline = std::min(deadline, *ctx.deadline);
  }
  request.deadline = deadline;
  request.cancel = ctx.cancel;
  if (client == nullptr) {
    // Rounds up, since truncation would turn 1 ns into 0 ms.
    request.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
    request.allow_loopback_http = true;
    return;
  }
  request.timeout = client->timeout;
  request.ca_file = client->ca_file;
  request.allow_loopback_http = client->allow_loopback_http;
  request.allow_address = client->allow_address;
}

}  // namespace quorvane::timestamp::internal
