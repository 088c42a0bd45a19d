/*
 * Decides whether a socket address, IP text or the host of a URL leads to the public Internet,
 * with exceptions for address and port pairs read from an environment variable. Addresses are
 * first normalised to 16 IPv6 bytes, with IPv4 in mapped form, then tested against tables of
 * blocked prefixes. An address that fails this test can still pass AddressPolicy if it equals an
 * exempt peer. The text and URL entry points reduce their input to socket addresses and end in the
 * same checks, so one set of rules decides.
 */
#include "cmd/quorvane-service/public_url.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cmd/quorvane-service/fsutil.h"
#include "platform/handle/handle.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/text/format.h"

namespace quorvane::service {
namespace {

using V6 = std::array<std::uint8_t, 16>;

// The network is in host byte order and its bits beyond the prefix must be zero, because IsPublic4
// masks only the address before comparing.
struct Range4 {
  std::uint32_t net;
  int bits;
};

// IPv4 ranges that are not reachable on the public Internet, or reach this machine or its networks.
constexpr Range4 kBlocked4[] = {
    {0x00000000, 8},   // "this network"; 0.0.0.0 reaches this machine
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, broadcast
};

struct Range6 {
  V6 net;
  int bits;
};

// Bytes not given stay zero, so a prefix can be written by its leading bytes alone. The tables are
// constexpr, so a list longer than 16 bytes fails to compile.
constexpr V6 Prefix(std::initializer_list<std::uint8_t> head) {
  V6 v{};
  std::size_t i = 0;
  for (std::uint8_t b : head) {
    v[i++] = b;
  }
  return v;
}

constexpr Range6 kBlocked6[] = {
    {Prefix({}), 96},                                          // unspecified, loopback, IPv4-compatible
    {Prefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 96},  // IPv4-mapped
    {Prefix({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}), 96},  // IPv4-translated
    {Prefix({0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}), 48},        // local-use NAT64
    {Prefix({0x01, 0x00, 0, 0, 0, 0, 0, 0}), 64},              // discard-only
    {Prefix({0x20, 0x01, 0x0D, 0xB8}), 32},                    // documentation
    {Prefix({0xFC}), 7},                                       // unique local
    {Prefix({0xFE, 0x80}), 10},                                // link-local
    {Prefix({0xFE, 0xC0}), 10},                                // site-local
    {Prefix({0xFF}), 8},                                       // multicast
};
constexpr V6 kNat64 = Prefix({0x00, 0x64, 0xFF, 0x9B});  // 64:ff9b::/96, the IPv4 address in the low 32 bits
constexpr V6 k6to4 = Prefix({0x20, 0x02});               // 2002::/16, the IPv4 address in bits 16 to 47

// Compares the leading bits one at a time from the top of each byte, so prefixes need not end on a
// byte boundary. With fe80::/10, febf::1 matches because its second byte also starts with binary
// 10, while fec0::1 differs at the tenth bit.
bool Matches(const V6& a, const V6& net, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (net[byte] & mask)) {
      return false;
    }
  }
  return true;
}

// Reads four bytes in network order. Widening to unsigned before the shift keeps a high first byte
// out of the sign bit of int.
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool IsPublic4(std::uint32_t a) {
  for (const Range4& r : kBlocked4) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.net) {
      return false;
    }
  }
  return true;
}

bool IsPublic6(const V6& a) {
  for (const Range6& r : kBlocked6) {
    if (Matches(a, r.net, r.bits)) {
      return false;
    }
  }
  if (Matches(a, kNat64, 96)) {
    return IsPublic4(Be32(a.data() + 12));
  }
  // Here the IPv4 address follows the two prefix bytes, so 2002:a00:1:: also yields 10.0.0.1.
  if (Matches(a, k6to4, 16)) {
    return IsPublic4(Be32(a.data() + 2));
  }
  return true;
}

// Normal gives the address as IPv6 (IPv4 mapped) and its port; false for another family.
bool Normal(const sockaddr* addr, socklen_t len, V6& out, int& port) {
  if (addr == nullptr) {
    return false;
  }
  // The length is checked before copying so that a short buffer is not read past its end. The copy
  // into a local also avoids relying on the alignment of the caller's pointer.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    out = {};
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, &in.sin_addr, 4);
    port = ntohs(in.sin_port);
    return true;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    std::memcpy(out.data(), &in6.sin6_addr, 16);
    port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// ParseIP fills a socket address from address text and a port.
bool ParseIP(std::string_view ip, int port, sockaddr_storage& out, socklen_t& len) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  out = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

using AddrInfo = handle::Owned<addrinfo, ::freeaddrinfo>;

}  // namespace

bool IsPublicAddress(const sockaddr* addr, socklen_t len) {
  V6 a{};
  int port = 0;
  if (!Normal(addr, len, a, port)) {
    return false;
  }
  // IPv4 must branch off here: Normal has put it in mapped form, which kBlocked6 rejects as a
  // whole. A mapped address that arrives as AF_INET6 does take that path and is not public.
  if (addr->sa_family == AF_INET) {
    return IsPublic4(Be32(a.data() + 12));
  }
  return IsPublic6(a);
}

// Port 0 will do because the public test ignores ports. Text that is not an IP literal, such as a
// host name, gives false.
bool IsPublicIP(std::string_view ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  return ParseIP(ip, 0, ss, len) && IsPublicAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Family, flow label and scope are left out of the comparison, so callers need to fill in only
// port and address, both in network order.
bool AddressPolicy::Peer::Same(const Peer& other) const {
  return addr.sin6_port == other.addr.sin6_port &&
         std::memcmp(&addr.sin6_addr, &other.addr.sin6_addr, sizeof addr.sin6_addr) == 0;
}

// Reads comma-separated address:port entries, with IPv6 optionally in brackets. A malformed entry
// is skipped and the others still count; an empty value gives a policy without exemptions.
AddressPolicy AddressPolicy::FromEnvironment() {
  AddressPolicy policy;
  const std::string value = Env(std::string(kFetchAllowPeersVariable).c_str());
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // The last colon separates the port, since an IPv6 address has colons of its own: [::1]:8080
    // splits into [::1] and 8080.
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view host = entry.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    int port = 0;
    for (char c : entry.substr(colon + 1)) {
      // The bound is tested before multiplying, so the value never exceeds 655359 and int cannot
      // overflow. A non-digit gives -1 and an empty port stays 0; the range test below rejects
      // both.
      port = (c >= '0' && c <= '9' && port < 65536) ? port * 10 + (c - '0') : -1;
      if (port < 0) {
        break;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    V6 a{};
    int got_port = 0;
    if (port <= 0 || port > 65535 || !ParseIP(host, port, ss, len) ||
        !Normal(reinterpret_cast<const sockaddr*>(&ss), len, a, got_port)) {
      continue;
    }
    Peer peer;
    peer.addr.sin6_family = AF_INET6;
    peer.addr.sin6_port = htons(static_cast<std::uint16_t>(got_port));
    std::memcpy(&peer.addr.sin6_addr, a.data(), a.size());
    policy.exempt_.push_back(peer);
  }
  return policy;
}

bool AddressPolicy::Allows(const sockaddr* addr, socklen_t len) const {
  if (IsPublicAddress(addr, len)) {
    return true;
  }
  V6 a{};
  int port = 0;
  if (exempt_.empty() || !Normal(addr, len, a, port)) {
    return false;
  }
  Peer peer;
  peer.addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&peer.addr.sin6_addr, a.data(), a.size());
  for (const Peer& p : exempt_) {
    if (p.Same(peer)) {
      return true;
    }
  }
  return false;
}

bool AddressPolicy::AllowsIP(std::string_view ip, int port) const {
  sockaddr_storage ss{};
  socklen_t len = 0;
  return ParseIP(ip, port, ss, len) && Allows(reinterpret_cast<const sockaddr*>(&ss), len);
}

// The function captures a copy of the policy, so it stays valid after this object is gone.
std::function<bool(const sockaddr*, socklen_t)> AddressPolicy::Check() const {
  return [policy = *this](const sockaddr* addr, socklen_t len) { return policy.Allows(addr, len); };
}

// Succeeds only if no IPv4 or IPv6 address found for the host is refused by the policy. One
// private address among several public ones is enough to fail the URL.
errors::Status ValidatePublicURL(std::string_view url, const AddressPolicy& policy) {
  auto parsed = http::ParseUrl(url);
  if (!parsed) {
    return errors::FailWrap(std::move(parsed.error()), "invalid URL");
  }
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return errors::Failf("unsupported scheme: %s", parsed->scheme);
  }
  std::string host = parsed->host;
  // The brackets around an IPv6 literal belong to URL syntax, and getaddrinfo does not accept
  // them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return errors::Fail("missing hostname");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return errors::FailWrap(errors::Newf("lookup %s: %s", host, ::gai_strerror(rc)), "DNS lookup failed");
  }
  // Takes ownership only after the lookup has succeeded, so the list is freed on each return
  // below.
  AddrInfo list(found);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    const socklen_t len = std::min<socklen_t>(ai->ai_addrlen, sizeof ss);
    std::memcpy(&ss, ai->ai_addr, len);
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if (sa->sa_family == AF_INET) {
      // The lookup was made without a service, so the results carry no port. The URL's port is
      // filled in because exemptions are matched on it.
      reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(static_cast<std::uint16_t>(parsed->port));
    } else if (sa->sa_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(static_cast<std::uint16_t>(parsed->port));
    } else {
      continue;
    }
    if (!policy.Allows(sa, len)) {
      return errors::Failf("URL resolves to non-public IP: %s", http::AddressText(sa));
    }
  }
  return {};
}

}  // namespace quorvane::service
