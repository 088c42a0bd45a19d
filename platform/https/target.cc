#include "platform/https/target.h"

#include "platform/text/strings.h"
#include "platform/text/hex.h"

namespace quorvane::https {
namespace {

// Decode undoes percent-encoding; a "%" not followed by two hex digits stays as it is.
std::string Decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = text::HexDigitValue(s[i + 1]);
      const int lo = text::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) {
      continue;
    }
    const std::size_t eq = item.find('=');
    out.emplace_back(Decode(item.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : Decode(item.substr(eq + 1), true));
  }
  return out;
}

// OriginForm splits "/path?query".
Target OriginForm(std::string_view target) {
  const std::size_t q = target.find('?');
  Target out;
  out.path = Decode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    out.query = ParseQuery(target.substr(q + 1));
  }
  return out;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) {
    return OriginForm(target);
  }
  if (target == "*") {
    if (method != "OPTIONS") {
      return std::nullopt;
    }
    return Target{.path = "*", .query = {}};
  }
  // The absolute form: an http or https URI with a host, whose path (or "/" when it has none) and query
  // are those of the request; the host is not this server's to check.
  const std::size_t sep = target.find("://");
  if (sep == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view scheme = target.substr(0, sep);
  if (!text::EqualFoldASCII(scheme, "http") && !text::EqualFoldASCII(scheme, "https")) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find_first_of("#@") != std::string_view::npos) {
    return std::nullopt;
  }
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (rest.empty() || rest.front() == '?') {
    return OriginForm("/" + std::string(rest));
  }
  return OriginForm(rest);
}

}  // namespace quorvane::https
