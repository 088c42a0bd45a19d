// Finding a TSA's transparency log and asking it for proofs.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "internal/didcore/resolve.h"
#include "internal/timestamp/audit.h"
#include "internal/timestamp/transport.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/text/strings.h"

namespace quorvane::timestamp {
namespace {

// UrlParts are the pieces of an absolute URL that the log's base is made of, as written.
struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // with its port, without user information
  std::string hostname;  // without port or IPv6 brackets
  std::string path;      // still escaped
};

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<UrlParts> SplitUrl(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) {
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) {
    return std::nullopt;  // no authority, so no host
  }
  rest.remove_prefix(2);
  // The authority is cut off first, so an "@" or ":" in the path or query is not taken for part of
  // the host.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  UrlParts out;
  out.scheme = text::ToLowerASCII(text.substr(0, colon));
  std::size_t at = authority.rfind('@');
  out.host = std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
  std::string_view hostname = out.host;
  // An IPv6 address has colons of its own, so the brackets are handled before the search for a
  // port: "[::1]:8443" gives "::1".
  if (hostname.starts_with('[')) {
    std::size_t close = hostname.find(']');
    hostname = close == std::string_view::npos ? hostname.substr(1) : hostname.substr(1, close - 1);
  } else if (std::size_t port = hostname.rfind(':'); port != std::string_view::npos) {
    hostname = hostname.substr(0, port);
  }
  out.hostname = std::string(hostname);
  out.path = std::string(after.substr(0, after.find_first_of("?#")));
  return out;
}

struct LogErrorBody {
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &LogErrorBody::error)}; }
};

}  // namespace

bool IsLoopback(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return v6.s6_addr[12] == 127;
    }
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// An answer that does not decode counts as "no". The words may stand anywhere in the error text,
// in either case of letters.
bool LogSaysNotFound(std::string_view body) {
  auto parsed = json::DecodeText<LogErrorBody>(body);
  return parsed && text::ToLowerASCII(parsed->error).find("not found") != std::string::npos;
}

// The first usable service entry in document order wins. An unusable one is skipped without an
// error, and only when none is left is the base derived from the DID itself.
errors::Result<std::string> LogBaseURL(const didcore::DIDDocument& doc) {
  for (const auto& service : doc.service) {
    if (service.type != kServiceTypeTimestampAuthority) {
      continue;
    }
    auto parts = SplitUrl(service.service_endpoint);
    if (!parts || parts->host.empty() || !http::ParseUrl(service.service_endpoint)) {
      continue;
    }
    if (parts->scheme != "https" && !(parts->scheme == "http" && IsLoopback(parts->hostname))) {
      continue;  // a log reached in the clear could be anyone's
    }
    // Slashes go first, or the suffix would not match: "/v1/timestamp/" becomes "/v1/timestamp",
    // then "/v1". The second trim below leaves the base without a final slash, even when the path
    // is empty.
    std::string path(text::TrimTrailingSlashes(parts->path));
    if (path.ends_with("/timestamp")) {
      path.resize(path.size() - std::string_view("/timestamp").size());
    }
    return std::string(text::TrimTrailingSlashes(parts->scheme + "://" + parts->host + path));
  }
  auto url = didcore::DIDToURL(doc.id);
  if (!url) {
    return errors::Fail(errors::Wrap(std::move(url.error()), "cannot locate the TSA's log"));
  }
  auto parts = SplitUrl(*url);
  if (!parts || parts->host.empty()) {
    return errors::Failf("cannot locate the TSA's log from %q", doc.id);
  }
  // The path of the URL made from the DID is dropped; the base is the bare host with its port.
  return parts->scheme + "://" + parts->host;
}

errors::Result<LogAnswer> LogClient::Fetch(const Context& ctx, std::string_view path,
                                           const std::map<std::string, std::string>& query) const {
  http::Request request;
  request.method = "GET";
  // The base ends without a slash, so the path has to bring its own leading one.
  request.url = base_url_ + std::string(path) + "?" + http::EncodeQuery(query);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kVerifyUserAgent)}};
  request.max_body_bytes = kMaxLogAnswerBytes;
  internal::Bound(request, ctx, timeout_, client_);
  auto response = http::Do(request);
  if (!response) {
    return errors::Fail(std::move(response.error()));
  }
  // The status is not judged here: an error means that the exchange failed, and the caller must
  // look at the status before it trusts the body.
  return LogAnswer{response->status, std::move(response->body)};
}

}  // namespace quorvane::timestamp
