/*
 * Splits resolver addresses into host and port, joins them again, and picks the first name server
 * out of a resolv.conf file. ParseServerAddress tells the forms apart by a leading bracket, then
 * by the number of colons, and leaves it to inet_pton whether the host is an address.
 * SystemNameServer passes on the word it found without checking that it is an address;
 * ParseServerAddress does that when given the result.
 */
#include "platform/dns/server_address.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/text/format.h"

namespace quorvane::dnsclient {
namespace {

// inet_pton takes the full four-part form alone, so names and short forms such as "192.0.2" fail.
bool IsIPv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool IsIPv6(std::string_view host) {
  // A zone suffix ("fe80::1%eth0") is for the socket layer; the address before it must parse.
  std::string addr(host.substr(0, host.find('%')));
  in6_addr a{};
  return inet_pton(AF_INET6, addr.c_str(), &a) == 1;
}

// The number must use up the whole text: "53x" stops at the x and is refused, as is a sign or a
// space in front. 0 and 70000 are read as numbers but lie outside 1 to 65535. "whole" serves the
// message.
errors::Result<std::uint16_t> ParsePort(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return errors::Failf("resolver address %q has a bad port", whole);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

errors::Result<ServerAddress> ParseServerAddress(std::string_view text) {
  ServerAddress out;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return errors::Failf("resolver address %q has no closing bracket", text);
    }
    // In "[::1]:5353" the bracket closes at 4, so the host is the three characters from 1 and the
    // rest is ":5353". "[]" gives an empty host, which IsIPv6 refuses below.
    out.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return errors::Failf("resolver address %q has text after the bracket", text);
      }
      auto port = ParsePort(rest.substr(1), text);
      if (!port) {
        return std::unexpected(port.error());
      }
      out.port = *port;
    }
    if (!IsIPv6(out.host)) {
      return errors::Failf("resolver address %q is not an IPv6 address", text);
    }
    return out;
  }
  const auto first_colon = text.find(':');
  if (first_colon != std::string_view::npos && text.find(':', first_colon + 1) != std::string_view::npos) {
    // Two or more colons without brackets: a bare IPv6 address, never "address:port".
    out.host = std::string(text);
    if (!IsIPv6(out.host)) {
      return errors::Failf("resolver address %q is not an IP address", text);
    }
    return out;
  }
  // Without a colon first_colon is npos, and substr then takes the whole text.
  out.host = std::string(text.substr(0, first_colon));
  if (first_colon != std::string_view::npos) {
    // The port is read before the host is checked, so "dns.example:0" is reported as a bad port.
    auto port = ParsePort(text.substr(first_colon + 1), text);
    if (!port) {
      return std::unexpected(port.error());
    }
    out.port = *port;
  }
  if (!IsIPv4(out.host)) {
    return errors::Failf("resolver address %q is not an IP address", text);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // A colon marks the host as IPv6. It must come without brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    return text::Sprintf("[%s]:%d", host, port);
  }
  return text::Sprintf("%s:%d", host, port);
}

errors::Result<std::optional<std::string>> SystemNameServer(const std::filesystem::path& resolv_conf) {
  std::ifstream in(resolv_conf);
  if (!in) {
    return std::unexpected(errors::PathError("open", resolv_conf.string(), errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    // Words are split at white space, so leading tabs and text after the address do no harm.
    if (!(words >> key) || key != "nameserver" || !(words >> value)) {
      continue;  // comments ("#", ";"), other options and a nameserver line without address
    }
    return JoinHostPort(value, kDNSPort);
  }
  // getline ends the loop at the end of the file and on a read error alike; a read error must not
  // pass for a file without name servers.
  if (in.bad()) {
    return std::unexpected(errors::PathError("read", resolv_conf.string(), errno));
  }
  return std::optional<std::string>();
}

}  // namespace quorvane::dnsclient
