// Resolver addresses as the suite writes them: "192.0.2.1", "192.0.2.1:5353", "[2001:db8::1]:53" or a bare
// IPv6 address, and the system resolver named in resolv.conf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::dnsclient {

inline constexpr std::uint16_t kDNSPort = 53;

struct ServerAddress {
  std::string host;  // an IP address literal, IPv6 without brackets (a zone suffix "%eth0" is kept)
  std::uint16_t port = kDNSPort;
};

// ParseServerAddress reads "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 address (which then
// gets port 53). The host must be an IP address literal: a resolver reached through a name would need
// DNS to find DNS.
errors::Result<ServerAddress> ParseServerAddress(std::string_view text);

// JoinHostPort writes host and port back as one text, bracketing an IPv6 host: "[::1]:53".
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// SystemNameServer gives the first "nameserver" of a resolv.conf file as "host:53" (IPv6 bracketed), or
// none when the file lists none. An unreadable file is an error.
errors::Result<std::optional<std::string>> SystemNameServer(const std::filesystem::path& resolv_conf);

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";

}  // namespace quorvane::dnsclient
