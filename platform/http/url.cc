#include "platform/http/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "platform/http/curl_handles.h"
#include "platform/text/format.h"
#include "platform/text/hex.h"
#include "platform/text/strings.h"

namespace quorvane::http {
namespace {

errors::Result<std::string> Part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(url, part, &raw, flags);
  CurlString held(raw);
  if (rc != CURLUE_OK) {
    return errors::Fail(curl_url_strerror(rc));
  }
  return std::string(held.get());
}

}  // namespace

std::string Url::Origin() const { return text::Sprintf("%s://%s", scheme, HostPort()); }

std::string Url::HostPort() const { return text::Sprintf("%s:%d", host, port); }

errors::Result<Url> ParseUrl(std::string_view text) {
  InitCurl();
  UrlHandle handle(curl_url());
  if (!handle) {
    return errors::Fail("curl_url failed");
  }
  const std::string copy(text);
  // Unknown schemes parse too, so that they are refused as "not https" rather than as malformed.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return errors::Failf("invalid url %q: %s", text, curl_url_strerror(rc));
  }
  Url out;
  out.text = copy;
  auto scheme = Part(handle.get(), CURLUPART_SCHEME, 0);
  auto host = Part(handle.get(), CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) {
    return errors::Failf("invalid url %q: no host", text);
  }
  out.scheme = text::ToLowerASCII(*scheme);
  out.host = text::ToLowerASCII(*host);
  if (auto port = Part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    std::from_chars(port->data(), port->data() + port->size(), out.port);
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  const std::string copy(host);
  in_addr v4{};
  return ::inet_pton(AF_INET, copy.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string PercentEncode(std::string_view value, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || keep.contains(c)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = text::HexDigitValue(s[i + 1]);
      const int lo = text::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [key, value] : query) {  // std::map keeps the keys sorted
    if (!out.empty()) {
      out += '&';
    }
    out += PercentEncode(key);
    out += '=';
    out += PercentEncode(value);
  }
  return out;
}

bool SchemeAllowed(const Url& url, bool allow_loopback_http) {
  if (url.scheme == "https") {
    return true;
  }
  return url.scheme == "http" && allow_loopback_http && IsLoopbackHost(url.host);
}

}  // namespace quorvane::http
