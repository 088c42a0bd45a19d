// How the requests of this package are bounded and sent: the caller's context and client, or defaults.
#pragma once

#include <chrono>

#include "internal/timestamp/exchange.h"
#include "platform/http/http.h"

namespace quorvane::timestamp::internal {

// EffectiveTimeout is the time-out of a call: 10 s when none (zero or below) is given.
std::chrono::nanoseconds EffectiveTimeout(std::chrono::nanoseconds timeout);

// Bound sets the limits and transport of `request`: a deadline that is the earlier of the context's and
// now + timeout, the context's cancel flag, and the client's settings, or a client whose own time-out is
// `timeout` when there is none.
void Bound(http::Request& request, const Context& ctx, std::chrono::nanoseconds timeout, const HttpClient* client);

}  // namespace quorvane::timestamp::internal
