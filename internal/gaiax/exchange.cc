/*
 * Sends a single HTTP request and turns what a service answers, or a token, a time or a key id,
 * into short text. DoHTTP gives a reply for any status, so the caller has to check the status
 * before it uses the body; the body of a refusal can then go through ErrorMessage. Nothing is kept
 * between calls.
 */
#include "internal/gaiax/exchange.h"

#include "platform/http/http.h"
#include "platform/json/lenient.h"
#include "platform/json/reader.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

constexpr std::size_t kMaxShownBody = 300;

// FirstText is a member that is a non-empty text, or the first element of a list that shows as one (an
// empty text in front says nothing), as text.
std::optional<std::string> FirstText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_string() && !v->text().empty()) {
    return v->text();
  }
  if (v->is_array()) {
    for (const json::Value& item : v->items()) {
      if (std::string text = json::ValueText(&item); !text.empty()) {
        return text;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

errors::Result<HttpReply> DoHTTP(const HttpClient* client, std::string_view method, std::string_view url,
                                 std::optional<std::string_view> body, std::string_view content_type,
                                 std::string_view bearer) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  // Only a null client gets the default; a client whose timeout is zero passes that zero on, which
  // means no time-out.
  request.timeout = client != nullptr ? client->timeout : std::chrono::milliseconds(kDefaultExchangeTimeout);
  request.max_body_bytes = kMaxReplyBytes;
  // What is sent to a service (a presentation of the organisation's credentials) goes to that service only.
  request.body_stays_at_origin = true;
  // An empty body that is present still counts as a body, unlike nullopt, while an empty content
  // type or bearer means no header.
  if (body) {
    request.body = std::string(*body);
  }
  if (!content_type.empty()) {
    request.headers.push_back({"Content-Type", std::string(content_type)});
  }
  if (!bearer.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  }
  request.headers.push_back({"Accept", "application/json, application/vc+jwt, */*"});
  auto response = http::Do(request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  return HttpReply{response->status, std::move(response->body)};
}

std::string ErrorMessage(std::string_view body) {
  if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
    // Elements that are not strings are passed over here, so [{"code":1}, "denied"] gives
    // "denied"; a list without a non-empty string falls through to the three keys below.
    if (const json::Value* errors = parsed->Find("errors"); errors != nullptr && errors->is_array()) {
      for (const json::Value& e : errors->items()) {
        if (e.is_string() && !e.text().empty()) {
          return e.text();
        }
      }
    }
    for (std::string_view key : {"message", "error", "detail"}) {
      if (auto text = FirstText(*parsed, key)) {
        return *text;
      }
    }
  }
  std::string_view trimmed = text::TrimSpace(body);
  // The limit counts bytes after trimming: a body of 300 comes back whole, one of 301 is cut to
  // 300 and gets the mark.
  if (trimmed.size() <= kMaxShownBody) {
    return std::string(trimmed);
  }
  return std::string(trimmed.substr(0, kMaxShownBody)) + "…";
}

std::string Unquote(std::string_view text) {
  // White space is trimmed once, before the quotes, so space inside them stays; a text of nothing
  // but quotes becomes empty.
  std::string_view s = text::TrimSpace(text);
  while (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '"') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string ISO(const text::Time& t) { return text::Time::FromUnix(t.Unix()).UTC().FormatRFC3339(); }

std::string Fragment(std::string_view kid) {
  std::size_t hash = kid.rfind('#');
  return std::string(hash == std::string_view::npos ? kid : kid.substr(hash));
}

}  // namespace quorvane::gaiax
