// The HTTP exchange that the clearing-house and trust-registry clients share, and the small texts they
// make of what services answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/text/time.h"

namespace quorvane::gaiax {

// Replies are read up to this many bytes; the rest is not read.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;
// The time-out of an exchange that names no client of its own.
inline constexpr std::chrono::seconds kDefaultExchangeTimeout{60};

// HttpClient is how a service is called: the whole-request time-out (zero: none).
struct HttpClient {
  std::chrono::milliseconds timeout{0};
};

struct HttpReply {
  int status = 0;
  std::string body;  // at most kMaxReplyBytes of it
};

// DoHTTP sends one request over https with "Accept: application/json, application/vc+jwt, */*", the
// content type when one is given and "Authorization: Bearer <token>" when a token is given. Without a
// client it uses one with a 60-second time-out. A request with a body follows no redirect to another
// origin. A transport failure is returned as it is; any status is an answer.
errors::Result<HttpReply> DoHTTP(const HttpClient* client, std::string_view method, std::string_view url,
                                 std::optional<std::string_view> body, std::string_view content_type,
                                 std::string_view bearer);

// ErrorMessage is what to show of a refusal: of a JSON object the first non-empty string of "errors", then
// the first of "message", "error" and "detail" that is a non-empty text or a list with an element that
// shows as one (its first such); else the body trimmed, cut to 300 bytes and "…". The text is shown as it
// came: print it through text::TerminalSafe.
std::string ErrorMessage(std::string_view body);

// Unquote trims white space and then every double quote from both ends: a token a service sent as a JSON
// string.
std::string Unquote(std::string_view text);

// ISO writes a time in UTC, whole seconds, with the zone letter: "2006-01-02T15:04:05Z".
std::string ISO(const text::Time& t);

// Fragment is the part of a key id from its last "#" on ("#gx"), or the whole id when it has none.
std::string Fragment(std::string_view kid);

}  // namespace quorvane::gaiax
