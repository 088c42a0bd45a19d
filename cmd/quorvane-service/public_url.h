// What /verify-did may fetch. Its URL comes from whoever calls the service (GET needs no token, so any web
// page the user opens can ask), so the fetches must not reach this machine or its networks: the URL's host
// must resolve to public addresses only, and every connection is checked again for the address it is
// actually made to, so that a name answering differently the second time (or a redirect) leads nowhere else.
//
// Tests run their DID servers on loopback; the variable QUORVANE_FETCH_ALLOW_PEERS names, as
// "address:port" entries separated by commas ("127.0.0.1:8443,[::1]:9443"), the exact peers that are
// reachable although not public. Nothing else is relaxed by it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::service {

inline constexpr std::string_view kFetchAllowPeersVariable = "QUORVANE_FETCH_ALLOW_PEERS";

// IsPublicAddress is false for the unspecified, loopback, private, shared (100.64/10), link-local,
// unique- and site-local, multicast, documentation, benchmarking and reserved ranges of both families, for
// IPv4-mapped and IPv4-compatible IPv6 addresses, and for translated IPv6 forms (NAT64, 6to4) of a
// non-public IPv4 address.
bool IsPublicAddress(const sockaddr* addr, socklen_t len);
// IsPublicIP is IsPublicAddress of an address in text; text that is no address is not public.
bool IsPublicIP(std::string_view ip);

// AddressPolicy allows public addresses and the exempt peers.
class AddressPolicy {
 public:
  // FromEnvironment reads QUORVANE_FETCH_ALLOW_PEERS; entries that do not parse are ignored.
  static AddressPolicy FromEnvironment();
  static AddressPolicy PublicOnly() { return AddressPolicy(); }

  bool Allows(const sockaddr* addr, socklen_t len) const;
  // AllowsIP is Allows for an address in text and a port.
  bool AllowsIP(std::string_view ip, int port) const;
  // Check is the connect-time hook of the HTTP client (http::Request::allow_address); it copies the policy.
  std::function<bool(const sockaddr*, socklen_t)> Check() const;

 private:
  struct Peer {
    sockaddr_in6 addr{};  // IPv4 peers are held IPv4-mapped
    bool Same(const Peer& other) const;
  };
  std::vector<Peer> exempt_;
};

// ValidatePublicURL checks a URL before anything is fetched: "invalid URL: %w", "unsupported scheme: %s"
// (only https and http), "missing hostname", "DNS lookup failed: %w", and "URL resolves to non-public IP:
// %s" naming the first address the policy refuses (an IP literal is checked alike).
errors::Status ValidatePublicURL(std::string_view url, const AddressPolicy& policy);

}  // namespace quorvane::service
