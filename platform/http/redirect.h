// The rules for following one redirect, kept apart from the transfer so they can be checked on their own.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/http/url.h"

namespace quorvane::http {

// Hop is one request of an exchange: the first one, or one that a redirect leads to.
struct Hop {
  std::string method;
  Url url;
  Headers headers;
  std::string body;
};

// IsRedirectStatus: the statuses that are followed (301, 302, 303, 307, 308).
bool IsRedirectStatus(int status);

// NextHop gives the request that follows `from` after a redirect with `status` to the absolute `target`.
// `origin` is the first URL: `Authorization` and `Cookie` are sent only to it, and once a hop leaves it they
// are gone for the rest of the exchange. 301 and 302 turn a POST
// into a GET and 303 turns anything but HEAD into one, dropping the body; 307 and 308 keep both. With
// `body_stays_at_origin`, a hop of a request with a body (or of a POST, PUT or PATCH) to another origin than
// the first URL's is refused.
errors::Result<Hop> NextHop(const Hop& from, int status, std::string_view target, const Url& origin,
                            bool allow_loopback_http, bool body_stays_at_origin = false);

}  // namespace quorvane::http
