/*
 * Carries out an HTTP request and follows its redirects. Do checks the request and its URL before
 * anything is sent, fixes one deadline, then loops: Transfer performs the current hop, and NextHop
 * builds the following one from the answer until an answer is final or an error ends the loop.
 * ValidateRequest runs the same checks without sending, and Get and Post fill in a Request and
 * hand it to Do.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/http/curl_handles.h"
#include "platform/http/http.h"
#include "platform/http/redirect.h"
#include "platform/http/transfer.h"
#include "platform/http/url.h"
#include "platform/text/format.h"

namespace quorvane::http {
namespace {

using Clock = std::chrono::steady_clock;

// Explicit ranges rather than isalnum, which depends on the locale and is undefined for negative
// char values.
bool IsTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kExtra.contains(c);
}

// The empty test is needed because all_of is true for an empty range.
bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsTokenChar); }

// CheckRequest refuses what would let a caller's text change the request line or add headers.
errors::Status CheckRequest(const Request& request) {
  // An empty method passes, since Do turns it into GET.
  if (!request.method.empty() && !IsToken(request.method)) {
    return errors::Failf("invalid method %q", request.method);
  }
  for (const Header& h : request.headers) {
    if (!IsToken(h.name)) {
      return errors::Failf("invalid header name %q", h.name);
    }
    // The length 3 keeps the NUL in the set; built from the pointer alone, the view would end
    // before it.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The value is not printed: it may be a credential.
      return errors::Failf("header %q has a line break in its value", h.name);
    }
  }
  return {};
}

// CheckUnverified keeps an unverified exchange to this machine and free of credentials.
errors::Status CheckUnverified(const Request& request, const Url& first) {
  if (!request.unverified_loopback_tls) {
    return {};
  }
  if (!IsLoopbackHost(first.host)) {
    return errors::Failf("request to %s refused: unverified TLS only to a loopback host", first.Origin());
  }
  if (FindHeader(request.headers, "Authorization") != nullptr) {
    return errors::Failf("request to %s refused: Authorization is never sent to an unverified peer",
                         first.Origin());
  }
  return {};
}

// Gives the earlier of the two limits, or none when neither is set; a timeout of zero or less
// counts as unset. A deadline 30 s away with a timeout of 10 s gives 10 s from now.
std::optional<Clock::time_point> Deadline(const Request& request) {
  std::optional<Clock::time_point> deadline = request.deadline;
  if (request.timeout.count() > 0) {
    const Clock::time_point by_timeout = Clock::now() + request.timeout;
    deadline = deadline ? std::min(*deadline, by_timeout) : by_timeout;
  }
  return deadline;
}

// Runs the checks in order and returns the first error; the scheme and loopback checks need the
// parsed URL, so they follow ParseUrl.
errors::Result<Url> CheckedUrl(const Request& request) {
  if (auto ok = CheckRequest(request); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto first = ParseUrl(request.url);
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  if (!SchemeAllowed(*first, request.allow_loopback_http)) {
    return errors::Failf("request to %s refused: not https", first->Origin());
  }
  if (auto ok = CheckUnverified(request, *first); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return first;
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  // Threads that arrive together wait here until the first has finished the initialisation.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

errors::Status ValidateRequest(const Request& request) {
  if (auto checked = CheckedUrl(request); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return {};
}

errors::Result<Response> Do(const Request& request) {
  InitCurl();
  auto first = CheckedUrl(request);
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  // Computed once, before the loop, so that all hops share one time budget; inside it, a redirect
  // would start the timeout afresh.
  const auto deadline = Deadline(request);

  Hop hop{request.method.empty() ? "GET" : request.method, *first, request.headers, request.body};
  for (int redirects = 0;; ++redirects) {
    auto answer = Transfer(hop, request, deadline);
    if (!answer) {
      return std::unexpected(std::move(answer.error()));
    }
    // A redirect status without a target is returned as an ordinary answer, and so is any redirect
    // when following is off. The last field is the URL of the hop that answered, not the one first
    // asked for.
    if (!request.follow_redirects || !IsRedirectStatus(answer->status) || answer->redirect_url.empty()) {
      return Response{answer->status, std::move(answer->headers), std::move(answer->body), answer->truncated,
                      hop.url.text};
    }
    // Tested after the transfer: with a limit of 2, two redirects are followed and a third, met on
    // the third transfer, is refused.
    if (redirects == kMaxRedirects) {
      return std::unexpected(
          errors::Typed(RedirectRefused{}, text::Sprintf("stopped after %d redirects", kMaxRedirects)));
    }
    auto next = NextHop(hop, answer->status, answer->redirect_url, *first, request.allow_loopback_http,
                        request.body_stays_at_origin);
    if (!next) {
      return std::unexpected(std::move(next.error()));
    }
    // CheckUnverified saw only the first URL, so a redirect target has to pass the loopback test
    // here, before it becomes the next hop.
    if (request.unverified_loopback_tls && !IsLoopbackHost(next->url.host)) {
      return std::unexpected(errors::Typed(
          RedirectRefused{},
          text::Sprintf("redirect to %q refused: not a loopback host, and the peer is not verified",
                        answer->redirect_url)));
    }
    hop = std::move(*next);
  }
}

// Overwrites the method, URL and body in its own copy of the options; the other settings, such as
// headers and timeout, stay as given.
errors::Result<Response> Get(std::string_view url, Request options) {
  options.method = "GET";
  options.url = std::string(url);
  options.body.clear();
  return Do(options);
}

errors::Result<Response> Post(std::string_view url, std::string body, Request options) {
  options.method = "POST";
  options.url = std::string(url);
  options.body = std::move(body);
  return Do(options);
}

}  // namespace quorvane::http
