// The few facts about a URL that the redirect rules need, parsed by curl's own URL parser so that what is
// checked is what curl will connect to.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::http {

struct Url {
  std::string text;    // as given
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  int port = 0;        // the scheme's default when the URL gives none

  // Origin is "scheme://host:port", safe to print: no path, query or credentials.
  std::string Origin() const;
  // HostPort is "host:port", what error texts name.
  std::string HostPort() const;
};

// ParseUrl reads an absolute URL of any scheme.
errors::Result<Url> ParseUrl(std::string_view text);

// IsLoopbackHost tells whether the host is "localhost", in 127.0.0.0/8 or [::1].
bool IsLoopbackHost(std::string_view host);

// SameOrigin compares scheme, host and port.
bool SameOrigin(const Url& a, const Url& b);

// PercentEncode writes `value` for a path segment or a query value: every byte but the unreserved characters
// (letters, digits, "-", ".", "_", "~") and those in `keep` becomes %XX in upper-case hex, so that "/", "&",
// "#", "+", blanks and a "%" already in the text arrive as written.
std::string PercentEncode(std::string_view value, std::string_view keep = "");

// PercentDecode undoes PercentEncode: every "%" followed by two hex digits becomes its byte; any other
// "%" stays as it is. (A "+" stays a "+".)
std::string PercentDecode(std::string_view text);

// EncodeQuery writes a query (without "?"): the keys in sorted order, each key and value PercentEncode'd,
// "=" between them and "&" between pairs. Every client that sends a query builds it here.
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// SchemeAllowed: https always; http only to a loopback host and only when the caller allows it.
bool SchemeAllowed(const Url& url, bool allow_loopback_http);

}  // namespace quorvane::http
