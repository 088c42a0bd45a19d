#include "platform/http/redirect.h"

#include <algorithm>
#include <initializer_list>

#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::http {
namespace {

void DropHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::ranges::any_of(names, [&](std::string_view n) { return text::EqualFoldASCII(h.name, n); });
  });
}

errors::Error Refused(std::string message) {
  return errors::Typed(RedirectRefused{}, std::move(message));
}

}  // namespace

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

errors::Result<Hop> NextHop(const Hop& from, int status, std::string_view target, const Url& origin,
                            bool allow_loopback_http, bool body_stays_at_origin) {
  auto url = ParseUrl(target);
  if (!url) {
    return std::unexpected(Refused(text::Sprintf("redirect to %q refused: invalid url", target)));
  }
  // One rule covers both cases: https is always fine, and plain http (a downgrade from https included) is
  // fine only for loopback when the caller asked for it.
  if (!SchemeAllowed(*url, allow_loopback_http)) {
    return std::unexpected(Refused(text::Sprintf("redirect to %q refused: not https", target)));
  }

  const bool writes = !from.body.empty() || from.method == "POST" || from.method == "PUT" || from.method == "PATCH";
  if (body_stays_at_origin && writes && !SameOrigin(*url, origin)) {
    return std::unexpected(Refused(text::Sprintf("redirect of a %s to %q refused: another origin than %s",
                                                 from.method, target, origin.Origin())));
  }

  Hop next{from.method, std::move(*url), from.headers, from.body};
  const bool to_get = (status == 303 && from.method != "HEAD") ||
                      ((status == 301 || status == 302) && from.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    DropHeaders(next.headers, {"Content-Type", "Content-Length", "Content-Encoding"});
  }
  // Credentials stay with the origin the caller gave them to. A hop elsewhere removes them from `next`, so
  // a later hop back does not get them again either: nothing the first host did not ask for is resent.
  if (!SameOrigin(next.url, origin)) {
    DropHeaders(next.headers, {"Authorization", "Cookie", "Cookie2"});
  }
  return next;
}

}  // namespace quorvane::http
