/*
 * Puts one DNS question to one resolver and waits for the reply that answers it. Exchange converts
 * the server address once and then makes up to retries + 1 attempts, each with its own deadline.
 * An attempt asks over UDP and, when the answer is marked truncated, asks again over TCP in the
 * time left. A time-out travels as a typed error, which is how Exchange knows that another attempt
 * is worthwhile; other failures end the call. Sockets, buffers and query ids belong to one attempt
 * and are not shared.
 */
#include "platform/dns/exchange.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "platform/dns/server_address.h"
#include "platform/files/unique_fd.h"
#include "platform/handle/handle.h"
#include "platform/text/format.h"

namespace quorvane::dnsclient {
namespace {

using Clock = std::chrono::steady_clock;

// The largest DNS message (TCP length prefix, EDNS payloads).
constexpr std::size_t kMaxMessage = 65535;

// An address in the form connect takes. sockaddr_storage has room for IPv4 and IPv6 alike, so
// `len` has to carry the size really used, and `family` must go to socket() so that both agree.
struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  std::string text;  // host:port as errors name it
};

errors::Result<Peer> ResolvePeer(const std::string& server) {
  auto parsed = ParseServerAddress(server);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  addrinfo hints{};
  // With these flags getaddrinfo only converts numbers and never looks up a name, which would
  // itself need a resolver.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  // Fixing one socket type keeps the same address from being listed once per type. The result
  // serves TCP as well, since a socket address does not record the type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(parsed->port);
  if (int rc = getaddrinfo(parsed->host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    return errors::Failf("resolver address %q: %s", server, gai_strerror(rc));
  }
  // The list is freed on return, so the address is copied into `peer` and no pointer into the list
  // is kept.
  handle::Owned<addrinfo, freeaddrinfo> info(raw);
  Peer peer;
  std::memcpy(&peer.addr, info->ai_addr, info->ai_addrlen);
  peer.len = info->ai_addrlen;
  peer.family = info->ai_family;
  peer.text = JoinHostPort(parsed->host, parsed->port);
  return peer;
}

// The id is one of the things a forged reply has to match, so it must not be predictable, as a
// counter would be. The random device steps in when getrandom fails or gives fewer than two bytes.
std::uint16_t RandomId() {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) == sizeof id) {
    return id;
  }
  std::random_device rd;
  return static_cast<std::uint16_t>(rd());
}

// Gives the time left as a poll timeout. Rounding up turns 0.4 ms into 1, where rounding down
// would give 0 and make callers spin until the deadline. A deadline in the past gives 0, never a
// negative number, which poll would take as "wait for ever". The cap of 1 << 30 ms, about twelve
// days, keeps the cast to int in range.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// WaitFor polls one descriptor until it is ready for `events` or the deadline passes (false).
errors::Result<bool> WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) {
      // The time left is worked out again from the fixed deadline, so signals cannot lengthen the
      // wait.
      continue;
    }
    if (n < 0) {
      return errors::Failf("poll: %s", errors::ErrnoText(errno));
    }
    // poll also reports errors and hang-ups that were not asked for, so true may mean a failed
    // socket. The caller's next socket call brings that error out.
    return n > 0;
  }
}

// `timeout` is the allowance of the whole attempt, even when the TCP part began late in it.
// `ignored` goes into the text and into the typed detail, so callers need not parse the message.
errors::Error Timeout(const Peer& peer, std::chrono::milliseconds timeout, int ignored, std::string_view how) {
  std::string msg = text::Sprintf("no answer from %s%s within %v", peer.text, how, timeout);
  if (ignored > 0) {
    msg += text::Sprintf(" (%d replies did not answer the question)", ignored);
  }
  return errors::Typed(TimeoutError{ignored}, std::move(msg));
}

struct Attempt {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> query;
};

// Each call draws a new id and builds it into the query bytes, so the two must stay together: the
// reply is checked against `id`. The TCP part of an attempt therefore has another id than its UDP
// part.
errors::Result<Attempt> NewAttempt(const Question& q, const QueryFlags& flags) {
  Attempt a;
  a.id = RandomId();
  auto wire = BuildQuery(q, a.id, flags);
  if (!wire) {
    return std::unexpected(wire.error());
  }
  a.query = std::move(*wire);
  return a;
}

errors::Result<ParsedReply> AskTCP(const Question& q, const QueryFlags& flags, const Peer& peer,
                                   Clock::time_point deadline, std::chrono::milliseconds timeout) {
  auto attempt = NewAttempt(q, flags);
  if (!attempt) {
    return std::unexpected(attempt.error());
  }
  // Non-blocking, so that connect, send and recv return at once and the waiting happens in
  // WaitFor, where the deadline holds.
  files::UniqueFd sock(::socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) {
    return errors::Failf("tcp socket: %s", errors::ErrnoText(errno));
  }
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0) {
    if (errno != EINPROGRESS) {
      return errors::Failf("connecting to %s over tcp: %s", peer.text, errors::ErrnoText(errno));
    }
    auto ready = WaitFor(sock.get(), POLLOUT, deadline);
    if (!ready) {
      return std::unexpected(ready.error());
    }
    if (!*ready) {
      return std::unexpected(Timeout(peer, timeout, 0, " over tcp"));
    }
    // A writable socket only says that connecting has ended, well or badly. SO_ERROR holds the
    // outcome, which is why the message below uses `err` and not errno.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return errors::Failf("connecting to %s over tcp: %s", peer.text, errors::ErrnoText(err));
    }
  }
  // Over TCP a message is preceded by its length in two bytes, high byte first: a query of 300
  // bytes starts with 1 and 44. Prefix and query share one buffer so that they can leave in one
  // send.
  std::vector<std::uint8_t> out;
  out.reserve(attempt->query.size() + 2);
  out.push_back(static_cast<std::uint8_t>(attempt->query.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(attempt->query.size() & 0xff));
  out.insert(out.end(), attempt->query.begin(), attempt->query.end());
  for (std::size_t sent = 0; sent < out.size();) {
    // send may take only part of the data, hence the running offset. Without MSG_NOSIGNAL, writing
    // to a connection the server has closed would raise SIGPIPE, which ends the process by
    // default.
    const ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = WaitFor(sock.get(), POLLOUT, deadline);
      if (!ready) {
        return std::unexpected(ready.error());
      }
      if (!*ready) {
        return std::unexpected(Timeout(peer, timeout, 0, " over tcp"));
      }
      continue;
    }
    return errors::Failf("sending to %s over tcp: %s", peer.text, errors::ErrnoText(errno));
  }
  // Read exactly `want` bytes into `buf` from `at`.
  std::vector<std::uint8_t> buf(2);
  // `buf` must already be at + want bytes long. Its address is fetched anew on each pass, so the
  // resize between the two calls may move the storage.
  auto read_into = [&](std::size_t at, std::size_t want) -> errors::Status {
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::recv(sock.get(), buf.data() + at + got, want - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        return errors::Failf("%s closed the tcp connection before the answer was complete", peer.text);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return errors::Failf("reading from %s over tcp: %s", peer.text, errors::ErrnoText(errno));
      }
      auto ready = WaitFor(sock.get(), POLLIN, deadline);
      if (!ready) {
        return std::unexpected(ready.error());
      }
      if (!*ready) {
        return std::unexpected(Timeout(peer, timeout, 0, " over tcp"));
      }
    }
    return {};
  };
  if (auto st = read_into(0, 2); !st) {
    return std::unexpected(st.error());
  }
  // The reverse of the prefix above: 1 and 44 give 300. Two bytes cannot exceed 65535, which
  // bounds the resize.
  const std::size_t size = (std::size_t{buf[0]} << 8) | buf[1];
  buf.resize(2 + size);
  if (auto st = read_into(2, size); !st) {
    return std::unexpected(st.error());
  }
  ParsedReply reply = ParseReply(std::span(buf).subspan(2), attempt->id, q);
  // Unlike over UDP, there is no waiting for a better reply. The error is not a TimeoutError, so
  // Exchange does not try again either.
  if (reply.match != Match::kAnswer) {
    return errors::Failf("tcp reply from %s does not answer the question", peer.text);
  }
  reply.response.transport = Transport::kTCP;
  return reply;
}

errors::Result<ParsedReply> AskUDP(const Question& q, const QueryFlags& flags, const Peer& peer,
                                   Clock::time_point deadline, std::chrono::milliseconds timeout) {
  auto attempt = NewAttempt(q, flags);
  if (!attempt) {
    return std::unexpected(attempt.error());
  }
  files::UniqueFd sock(::socket(peer.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    return errors::Failf("udp socket: %s", errors::ErrnoText(errno));
  }
  // A connected socket takes datagrams from the resolver's address only and hears of a closed port.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0) {
    return errors::Failf("connecting to %s: %s", peer.text, errors::ErrnoText(errno));
  }
  for (;;) {
    const ssize_t n = ::send(sock.get(), attempt->query.data(), attempt->query.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errors::Failf("sending to %s: %s", peer.text, errors::ErrnoText(errno));
    }
    break;
  }
  // recv silently cuts off a datagram that is longer than the buffer; no UDP payload exceeds this
  // size.
  std::vector<std::uint8_t> buf(kMaxMessage);
  int ignored = 0;
  for (;;) {
    // The deadline does not move, so a stream of wrong replies uses up the time and cannot renew
    // it.
    auto ready = WaitFor(sock.get(), POLLIN, deadline);
    if (!ready) {
      return std::unexpected(ready.error());
    }
    if (!*ready) {
      return std::unexpected(Timeout(peer, timeout, ignored, ""));
    }
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    // A closed port shows up here: poll wakes for the pending error and recv returns "connection
    // refused", so the attempt fails at once and does not run into the time-out.
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return errors::Failf("reading from %s: %s", peer.text, errors::ErrnoText(errno));
    }
    // Only the first n bytes belong to this datagram; the rest may be left over from a longer one
    // ignored earlier.
    ParsedReply reply = ParseReply(std::span(buf).first(static_cast<std::size_t>(n)), attempt->id, q);
    if (reply.match == Match::kAnswer) {
      return reply;
    }
    ++ignored;  // a stray or forged datagram: keep waiting for the real answer
  }
}

}  // namespace

errors::Result<Response> Exchange(const Question& q, const ExchangeOptions& opts) {
  auto peer = ResolvePeer(opts.server);
  if (!peer) {
    return std::unexpected(peer.error());
  }
  // Only a starting value. The bound below is at least 0 even for negative `retries`, so the loop
  // body runs once or more and replaces it.
  errors::Result<ParsedReply> reply = errors::Fail("no attempt made");
  for (int attempt = 0; attempt <= std::max(0, opts.retries); ++attempt) {
    // UDP and TCP share this deadline: with a time-out of 5 s and a truncated answer after 2 s,
    // TCP has 3 s left. With two retries the whole call may take about 15 s.
    const auto deadline = Clock::now() + opts.timeout;
    reply = AskUDP(q, opts.flags, *peer, deadline, opts.timeout);
    if (reply && reply->truncated) {
      // The whole answer did not fit in a datagram: the same question over TCP gets all of it.
      reply = AskTCP(q, opts.flags, *peer, deadline, opts.timeout);
    }
    // Only a time-out leads to another attempt, and one over TCP counts too; the next attempt then
    // starts with UDP again.
    if (reply || errors::Find<TimeoutError>(reply.error()) == nullptr) {
      break;
    }
  }
  if (!reply) {
    return std::unexpected(reply.error());
  }
  // Checked after the loop, so a resolver that answers SERVFAIL is not asked again. NXDOMAIN
  // passes as a response because it does say something about the name: it does not exist.
  const int rcode = reply->response.rcode;
  if (rcode != kRcodeNoError && rcode != kRcodeNXDomain) {
    return std::unexpected(
        errors::Typed(ResponseCodeError{rcode}, text::Sprintf("%s answered %s", peer->text, RcodeName(rcode))));
  }
  return std::move(reply->response);
}

}  // namespace quorvane::dnsclient
