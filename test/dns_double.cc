/*
 * Answers DNS queries on one background thread as a test has scripted it. The constructor binds a
 * UDP and a TCP socket to the same port and starts Serve, which polls both and hands a query to
 * HandleUDP or HandleTCP; both get the messages to send from Replies. The script and the record of
 * queries are shared with the test's threads under mu_, while descriptors and port are set before
 * the thread starts. The destructor wakes the thread, joins it and only then closes the sockets.
 */
#include "test/dns_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "platform/dns/ldns_handles.h"

namespace quorvane::test {
namespace {

using Packet = dnsclient::LdnsPacket;

constexpr int kTCPReadMillis = 2000;  // a test client that stalls longer is broken; give up on it

struct Bound {
  int udp = -1;
  int tcp = -1;
  int port = 0;
};

// Fills `ss` from a numeric address: a colon in `host` means IPv6, anything else is read as IPv4.
// inet_pton looks no names up, so "localhost" gives false.
bool FillAddress(std::string_view host, int port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  std::string h(host);
  if (h.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    *len = sizeof *a;
    return inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  *len = sizeof *a;
  return inet_pton(AF_INET, h.c_str(), &a->sin_addr) == 1;
}

// BindBoth finds a port that is free for both UDP and TCP on `host`.
Bound BindBoth(std::string_view host) {
  // The kernel picks a free UDP port and TCP then asks for the same number: if UDP got 40123, TCP
  // must get 40123 too. When that fails, both sockets are closed and a new UDP port is drawn.
  // Failure as a whole is a Bound with udp at -1, which the constructor checks.
  for (int tries = 0; tries < 50; ++tries) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!FillAddress(host, 0, &ss, &len)) {
      return {};
    }
    int udp = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      if (udp >= 0) {
        ::close(udp);
      }
      return {};
    }
    // getsockname replaces port 0 in `ss` with the port picked, so the TCP bind below can use `ss`
    // as it stands.
    socklen_t got = sizeof ss;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&ss), &got);
    const int port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    int tcp = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&ss), got) == 0 && ::listen(tcp, 8) == 0) {
      return {udp, tcp, port};
    }
    ::close(udp);
    if (tcp >= 0) {
      ::close(tcp);
    }
  }
  return {};
}

// Reads exactly `want` bytes, as TCP may hand a message over in pieces. The time limit holds for
// each wait, not for the whole message; a timeout, an error or a close by the peer gives false.
bool ReadFull(int fd, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTCPReadMillis) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, out + got, want - got, 0);
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> ToWire(const ldns_pkt* pkt) {
  std::uint8_t* raw = nullptr;
  std::size_t size = 0;
  const ldns_status st = ldns_pkt2wire(&raw, pkt, &size);
  // Takes the buffer over before the status is checked, so it is freed on both ways out.
  dnsclient::LdnsBytes owned(raw);
  if (st != LDNS_STATUS_OK || !owned) {
    ADD_FAILURE() << "dns double: cannot encode its reply";
    return {};
  }
  return std::vector<std::uint8_t>(raw, raw + size);
}

}  // namespace

DnsDouble::DnsDouble(std::string_view host) : host_(host) {
  Bound b = BindBoth(host);
  if (b.udp < 0) {
    ADD_FAILURE() << "dns double: cannot bind UDP and TCP on " << host;
    return;
  }
  udp_fd_ = b.udp;
  tcp_fd_ = b.tcp;
  port_ = b.port;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this] { Serve(); });
}

DnsDouble::~DnsDouble() {
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Nothing reads the count back, so wake_fd_ stays readable and Serve sees it whenever it next
    // polls.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) {
    // The thread must be gone before the descriptors close. The jthread's own join would come only
    // after this body, while Serve could still be polling closed numbers.
    thread_.join();
  }
  for (int fd : {udp_fd_, tcp_fd_, wake_fd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void DnsDouble::SetReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::string DnsDouble::Address() const {
  if (host_.find(':') != std::string::npos) {
    return "[" + host_ + "]:" + std::to_string(port_);
  }
  return host_ + ":" + std::to_string(port_);
}

std::vector<DnsDouble::Seen> DnsDouble::Queries() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void DnsDouble::Serve() {
  for (;;) {
    pollfd fds[3] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[2].revents != 0) {
      return;
    }
    if (fds[0].revents & POLLIN) {
      HandleUDP();
    }
    // HandleTCP runs on this same thread, so a TCP client that stalls delays UDP queries too,
    // until ReadFull gives up.
    if (fds[1].revents & POLLIN) {
      HandleTCP();
    }
  }
}

void DnsDouble::HandleUDP() {
  std::vector<std::uint8_t> buf(65535);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) {
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  for (const auto& out : Replies(buf, false)) {
    ::sendto(udp_fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void DnsDouble::HandleTCP() {
  const int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  std::uint8_t head[2];
  if (ReadFull(fd, head, 2)) {
    // The length prefix is big-endian: bytes 0x01 0x2c announce 300 bytes. Each connection serves
    // one query and is then closed.
    std::vector<std::uint8_t> query((head[0] << 8) | head[1]);
    if (ReadFull(fd, query.data(), query.size())) {
      for (const auto& out : Replies(query, true)) {
        std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(out.size() >> 8),
                                            static_cast<std::uint8_t>(out.size() & 0xff)};
        framed.insert(framed.end(), out.begin(), out.end());
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
  }
  ::close(fd);
}

std::vector<std::vector<std::uint8_t>> DnsDouble::Replies(const std::vector<std::uint8_t>& wire, bool tcp) {
  ldns_pkt* raw = nullptr;
  const ldns_status st = ldns_wire2pkt(&raw, wire.data(), wire.size());
  Packet query(raw);
  // A message that does not parse gets no reply and leaves no entry in seen_.
  if (st != LDNS_STATUS_OK || !query) {
    return {};
  }
  const ldns_rr* asked = ldns_rr_list_rr_count(ldns_pkt_question(query.get())) == 1
                             ? ldns_rr_list_rr(ldns_pkt_question(query.get()), 0)
                             : nullptr;
  Reply reply;
  {
    // The query is recorded before any reply is decided, so Queries shows it even under kSilent;
    // one without exactly one question is kept with an empty name. Copying reply_ lets the
    // messages be built without the lock.
    std::lock_guard lock(mu_);
    Seen seen;
    if (asked != nullptr) {
      dnsclient::LdnsText name(ldns_rdf2str(ldns_rr_owner(asked)));
      seen.name = name ? name.get() : "";
      seen.type = static_cast<std::uint16_t>(ldns_rr_get_type(asked));
    }
    seen.recursion_desired = ldns_pkt_rd(query.get());
    seen.edns = ldns_pkt_edns(query.get());
    seen.dnssec_ok = ldns_pkt_edns_do(query.get());
    seen.udp_payload = ldns_pkt_edns_udp_size(query.get());
    seen.tcp = tcp;
    seen_.push_back(std::move(seen));
    reply = reply_;
  }
  if (asked == nullptr || reply.behaviour == Behaviour::kSilent) {
    return {};
  }

  // One reply to the question `qname` (the asked one when null) with id `id`.
  auto make = [&](const char* qname, std::uint16_t id, bool with_records, bool tc) {
    Packet pkt(ldns_pkt_new());
    ldns_pkt_set_id(pkt.get(), id);
    ldns_pkt_set_qr(pkt.get(), true);
    ldns_pkt_set_rd(pkt.get(), ldns_pkt_rd(query.get()));
    ldns_pkt_set_ra(pkt.get(), true);
    ldns_pkt_set_tc(pkt.get(), tc);
    ldns_pkt_set_opcode(pkt.get(), LDNS_PACKET_QUERY);
    ldns_pkt_set_rcode(pkt.get(), static_cast<std::uint8_t>(reply.rcode));
    dnsclient::LdnsRr q(ldns_rr_clone(asked));
    if (qname != nullptr) {
      // Setting an owner does not free the old one, so the clone's name is released first. Type
      // and class stay those asked.
      ldns_rdf_deep_free(ldns_rr_owner(q.get()));
      ldns_rr_set_owner(q.get(), ldns_dname_new_frm_str(qname));
    }
    ldns_rr_set_question(q.get(), true);
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q.release());  // the packet owns it now
    if (with_records) {
      for (const auto& line : reply.records) {
        ldns_rr* raw_rr = nullptr;
        const ldns_status rs = ldns_rr_new_frm_str(&raw_rr, line.c_str(), 300, nullptr, nullptr);
        dnsclient::LdnsRr rr(raw_rr);
        if (rs != LDNS_STATUS_OK || !rr) {
          ADD_FAILURE() << "dns double: cannot read record " << line;
          continue;
        }
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr.release());
      }
    }
    // A nonzero UDP size makes ldns write an OPT record, so the reply carries EDNS only if the
    // query did.
    if (ldns_pkt_edns(query.get())) {
      ldns_pkt_set_edns_udp_size(pkt.get(), 4096);
      ldns_pkt_set_edns_do(pkt.get(), ldns_pkt_edns_do(query.get()));
    }
    return ToWire(pkt.get());
  };

  const std::uint16_t id = ldns_pkt_id(query.get());
  std::vector<std::vector<std::uint8_t>> out;
  // The decoy bears the right id, so a client can tell it only by its question.
  if (reply.decoy_first) {
    out.push_back(make("decoy.invalid.", id, true, false));
  }
  switch (reply.behaviour) {
    case Behaviour::kAnswer:
      out.push_back(make(nullptr, id, true, false));
      break;
    case Behaviour::kWrongQuestion:
      out.push_back(make("decoy.invalid.", id, true, false));
      break;
    case Behaviour::kWrongId:
      // The cast wraps: id 65535 gives 0.
      out.push_back(make(nullptr, static_cast<std::uint16_t>(id + 1), true, false));
      break;
    case Behaviour::kTruncate:
      // Over UDP the flags are (false, true), over TCP (true, false): a client gets the records
      // only by asking again over TCP.
      out.push_back(make(nullptr, id, tcp, !tcp));
      break;
    case Behaviour::kSilent:
      break;
  }
  return out;
}

}  // namespace quorvane::test
