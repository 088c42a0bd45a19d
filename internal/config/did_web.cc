// did:web hosts: identity ids of business identities, the DID of a URL's host, trust-registry base URLs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/strings.h"
#include "internal/didcore/web_host.h"
#include "platform/text/hex.h"

namespace quorvane::config {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// IsPlainHost refuses what could make a URL or a folder name reach somewhere other than the named host: a
// host goes into https URLs that carry bearer tokens, and its id names a folder of the home directory.
bool IsPlainHost(std::string_view host) {
  if (host.empty() || host == "." || host == "..") {
    return false;
  }
  for (unsigned char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == ' ' || IsControl(c)) {
      return false;
    }
  }
  return true;
}

bool IsHex(char c) { return text::HexDigitValue(c) >= 0; }
int Unhex(char c) { return text::HexDigitValue(c); }
bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// HostByteAllowed: the ASCII bytes a URL host may hold unescaped (unreserved characters and sub-delimiters;
// brackets and the colon for addresses and ports; "<", ">" and the quote as the usual URL parsers allow).
bool HostByteAllowed(unsigned char c) {
  if (c >= 0x80 || IsAlnum(c)) {
    return true;
  }
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

enum class UrlPart { kHost, kZone, kOther };

// Unescape decodes %XX escapes; hosts refuse escaped ASCII (but "%25") and bytes a host may not hold.
std::optional<std::string> Unescape(std::string_view s, UrlPart part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::nullopt;
      }
      const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      const bool percent = s.substr(i, 3) == "%25";
      if (part == UrlPart::kHost && v < 0x80 && !percent) {
        return std::nullopt;
      }
      if (part == UrlPart::kZone && !percent && v != ' ' && !HostByteAllowed(v)) {
        return std::nullopt;
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if (part != UrlPart::kOther && !HostByteAllowed(c)) {
      return std::nullopt;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port.front() != ':') {
    return false;
  }
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) {
      return std::nullopt;
    }
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), UrlPart::kHost);
      auto b = Unescape(host.substr(zone, close - zone), UrlPart::kZone);
      auto c = Unescape(host.substr(close), UrlPart::kHost);
      if (!a || !b || !c) {
        return std::nullopt;
      }
      return *a + *b + *c;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return std::nullopt;
    }
  }
  return Unescape(host, UrlPart::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// URLHost reads a URL the way the usual URL parsers of this system's peers do and gives its host (with
// port, unescaped), empty for a URL without one, or none when the text does not parse as a URL.
std::optional<std::string> URLHost(std::string_view raw) {
  if (std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (!Unescape(raw.substr(hash + 1), UrlPart::kOther)) {
      return std::nullopt;
    }
    raw = raw.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (IsControl(c)) {
      return std::nullopt;
    }
  }
  std::string_view rest = raw;
  bool has_scheme = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return std::nullopt;  // missing scheme
      }
      has_scheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (has_scheme) {
      return std::string();  // opaque: "mailto:x"
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::nullopt;  // a colon in the first path segment would read as a scheme
    }
  }
  std::string host;
  std::string_view path = rest;
  if ((has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo) || !Unescape(userinfo, UrlPart::kOther)) {
        return std::nullopt;
      }
      authority = authority.substr(at + 1);
    }
    auto parsed = ParseHost(authority);
    if (!parsed) {
      return std::nullopt;
    }
    host = std::move(*parsed);
  }
  if (!Unescape(path, UrlPart::kOther)) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

std::string DIDWebHost(std::string_view did) {
  std::string host = internal::ToLowerASCII(didcore::WebHost(did, didcore::OtherText::kNoHost));
  return IsPlainHost(host) ? host : "";
}

std::string IdentityIDForDID(std::string_view did) {
  std::string host = DIDWebHost(did);
  return host.empty() ? "business" : host;
}

std::string DIDWebForURL(std::string_view url) {
  auto host = URLHost(internal::TrimSpace(url));
  if (!host || host->empty()) {
    return "";
  }
  return std::string(didcore::kWebPrefix) + internal::ReplaceAll(internal::ToLowerASCII(*host), ":", "%3A");
}

std::string TrustRegistryRef::ResolveEndpoint() const {
  if (!endpoint.empty()) {
    return std::string(text::TrimTrailingSlashes(endpoint));
  }
  if (!did.starts_with(didcore::kWebPrefix)) {
    return "";
  }
  std::string_view rest = std::string_view(did).substr(didcore::kWebPrefix.size());
  for (unsigned char c : rest) {
    if (c == ' ' || IsControl(c)) {
      return "";
    }
  }
  std::size_t colon = rest.find(':');
  std::string host = internal::ReplaceAll(didcore::WebHost(did), "%3A", ":");
  if (!IsPlainHost(host)) {
    return "";
  }
  std::string url = "https://" + host;
  if (colon != std::string_view::npos) {
    url += '/';
    url += internal::ReplaceAll(rest.substr(colon + 1), ":", "/");
  }
  return std::string(text::TrimTrailingSlashes(url));
}

}  // namespace quorvane::config
