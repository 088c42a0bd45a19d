/*
 * Builds the handlers that wrap a route: each takes the next handler, returns a closure that owns
 * it, and decides whether and when to call it. CORS headers go on before the inner call, the log
 * line is written after it, and the token check may answer in its place. The origin rules work by
 * cutting known prefixes off a view and judging what remains.
 */
#include "cmd/quorvane-service/middleware.h"

#include <chrono>

#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/token.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::service {
namespace {

// On a mismatch `s` stays as it was, so callers can try one prefix after another on the same view.
bool ConsumePrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) {
    return false;
  }
  s.remove_prefix(prefix.size());
  return true;
}

// Refuses bytes that would end a host or start another part of a URL, so "abc/" fails.
bool IsExtensionHost(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return false;
    }
  }
  return true;
}

// One to five ASCII digits; "80a" fails, and so does the empty text left from "localhost:".
bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// ForLog is a request path in the log's own form, its C0 controls and DEL written as \xNN; Logf makes the
// rest of it (C1 controls, bytes that are not UTF-8) safe as it does every value.
std::string ForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Without the cast a byte above 0x7f could be negative where char is signed, and would pass
    // for a control.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += text::Sprintf("\\x%02x", static_cast<unsigned>(u));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool IsAllowedOrigin(std::string_view origin) {
  for (std::string_view scheme : {"chrome-extension://", "moz-extension://", "safari-web-extension://"}) {
    std::string_view rest = origin;
    if (ConsumePrefix(rest, scheme)) {
      return IsExtensionHost(rest);
    }
  }
  std::string_view rest = origin;
  if (!ConsumePrefix(rest, "https://") && !ConsumePrefix(rest, "http://")) {
    return false;
  }
  if (!ConsumePrefix(rest, "localhost") && !ConsumePrefix(rest, "127.0.0.1")) {
    return false;
  }
  if (rest.empty()) {
    return true;
  }
  return ConsumePrefix(rest, ":") && IsPort(rest);
}

bool FromAnotherSite(const https::Request& req) {
  // An Origin header settles the matter alone, even when it is empty or "null"; Sec-Fetch-Site
  // counts only without one.
  if (req.headers.Has("Origin")) {
    return !IsAllowedOrigin(req.headers.Get("Origin"));
  }
  const std::string site = text::ToLowerASCII(req.headers.Get("Sec-Fetch-Site"));
  return site == "cross-site" || site == "same-site";
}

void CorsHeaders(const https::Request& req, https::Response& res) {
  const std::string_view origin = req.headers.Get("Origin");
  if (IsAllowedOrigin(origin)) {
    res.headers.Set("Access-Control-Allow-Origin", std::string(origin));
    // The reply differs by origin, so a cache must not hand one origin's copy to another.
    res.headers.Set("Vary", "Origin");
  }
  res.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

https::Handler CorsMiddleware(https::Handler next) {
  return [next = std::move(next)](https::Request& req, https::Response& res) {
    // Set before the inner call, so a 401 from further in still carries the headers.
    CorsHeaders(req, res);
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.body.clear();
      return;
    }
    next(req, res);
  };
}

https::Handler LoggingMiddleware(https::Handler next) {
  return [next = std::move(next)](https::Request& req, https::Response& res) {
    // The steady clock cannot jump when the system time is changed, so the duration is never
    // negative.
    const auto start = std::chrono::steady_clock::now();
    next(req, res);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    Logf("%s %s %d %s", req.method, ForLog(req.path), res.status,
         text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  };
}

https::Handler RefusedHeads(bool log) {
  return [log](https::Request& req, https::Response& res) {
    CorsHeaders(req, res);
    if (!log) {
      return;
    }
    // A target the server would not take has no path of its own: the log shows what was sent of it.
    std::string_view path = req.path;
    if (path.empty()) {
      // Cut at "?", since the query may carry the session token; without a "?" find gives npos and
      // the whole target is taken.
      path = std::string_view(req.target).substr(0, req.target.find('?'));
    }
    Logf("%s %s %d %s", req.method.empty() ? std::string("-") : req.method,
         path.empty() ? std::string("-") : ForLog(path), res.status, text::FormatDuration(std::chrono::nanoseconds(0)));
  };
}

// A header that fails does not end the check: the query parameter is still tried.
bool CheckAuth(const https::Request& req, std::string_view token) {
  std::string_view auth = req.headers.Get("Authorization");
  if (ConsumePrefix(auth, "Bearer ") && TokenEquals(auth, token)) {
    return true;
  }
  return TokenEquals(req.Query("token"), token);
}

https::Middleware AuthMiddleware(std::string token) {
  return [token = std::move(token)](https::Handler next) -> https::Handler {
    // Each handler made here keeps its own copy of the token, so the middleware itself need not
    // outlive it.
    return [token, next = std::move(next)](https::Request& req, https::Response& res) {
      if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" || CheckAuth(req, token)) {
        next(req, res);
        return;
      }
      res.status = 401;
      res.headers.Set("Content-Type", "application/json");
      res.body = std::string(kUnauthorizedBody);
    };
  };
}

}  // namespace quorvane::service
