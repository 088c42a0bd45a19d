// One request and its answer over curl, no redirects followed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/http/redirect.h"

namespace quorvane::http {

struct HopAnswer {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;
  // The Location of a 3xx answer made absolute against the request URL; empty without one.
  std::string redirect_url;
};

// Transfer sends `hop` with the limits, trust store and address check of `request`; it fails with Timeout
// at once when `deadline` has passed.
errors::Result<HopAnswer> Transfer(const Hop& hop, const Request& request,
                                   std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace quorvane::http
