/*
 * Speaks HTTP over TLS by hand, so that a test decides which bytes go into which write. Everything
 * received gathers in in_, from which TakeReply cuts one reply at a time. SendUntilAnswered may
 * already have read part of an answer through Answered, and Read and Rest carry on from the same
 * buffer. Once ended_ is set, no further reading is tried. connected() has to be true before the
 * other calls, since ssl_ may be null.
 */
#include "test/raw_tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace quorvane::test {

std::optional<RawReply> TakeReply(std::string& in) {
  const std::size_t end = in.find("\r\n\r\n");
  // The status code sits at bytes 9 to 11, as in "HTTP/1.1 200", so at least 12 bytes are needed.
  if (end == std::string::npos || in.size() < 12) {
    return std::nullopt;
  }
  const std::string head = in.substr(0, end + 2);
  std::size_t length = 0;
  if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
    length = static_cast<std::size_t>(std::atoll(head.c_str() + at + 16));
  }
  // Nothing is taken until the body is whole: with `end` at 40 and a length of 5, that is 49
  // bytes. Bytes after that belong to the next reply and stay.
  if (in.size() < end + 4 + length) {
    return std::nullopt;
  }
  RawReply reply{std::atoi(in.substr(9, 3).c_str()), in.substr(end + 4, length), head};
  in.erase(0, end + 4 + length);
  return reply;
}

RawTlsClient::RawTlsClient(int port, const std::filesystem::path& ca_file)
    : ctx_(SSL_CTX_new(TLS_client_method())), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!ctx_ || !fd_) {
    return;
  }
  SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  // Set before connecting, so that the TLS handshake is bounded too.
  timeval tv{30, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssl_.reset(SSL_new(ctx_.get()));
  connected_ = ssl_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
               SSL_set_fd(ssl_.get(), fd_.get()) == 1 && SSL_connect(ssl_.get()) == 1;
}

bool RawTlsClient::Send(std::string_view bytes, std::size_t piece) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    // On a blocking socket SSL_write succeeds only with the whole piece written, so another result
    // is a failure. By default 40000 bytes go as 16384, 16384 and 7232.
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(n)) != static_cast<int>(n)) {
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

bool RawTlsClient::Answered() {
  if (ended_ || !in_.empty()) {
    return true;
  }
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would miss
  // them.
  if (SSL_pending(ssl_.get()) == 0 && ::poll(&p, 1, 0) <= 0) {
    return false;
  }
  // What is there may be no more than the server's session tickets: read it without waiting.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  char buf[16384];
  const int n = SSL_read(ssl_.get(), buf, sizeof buf);
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
  ::fcntl(fd_.get(), F_SETFL, flags);
  if (n > 0) {
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Wanting more means no reply bytes could be read yet; other errors count as the end.
  ended_ = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
  return ended_;
}

std::size_t RawTlsClient::SendUntilAnswered(std::string_view start, std::string_view fill, std::size_t cap,
                                            std::chrono::milliseconds pause) {
  std::size_t sent = 0;
  std::string_view next = start;
  while (sent < cap && !Answered()) {
    if (next.empty()) {
      next = fill;
    }
    // With 100 bytes of `start`, 50 of `fill` and a cap of 180, the writes are 100, 50 and 30.
    const std::size_t n = std::min({next.size(), cap - sent, std::size_t{16384}});
    if (SSL_write(ssl_.get(), next.data(), static_cast<int>(n)) != static_cast<int>(n)) {
      break;  // the server closed: what it answered first is read next
    }
    sent += n;
    next.remove_prefix(n);
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
  }
  return sent;
}

bool RawTlsClient::Fill() {
  if (ended_) {
    return false;
  }
  char buf[16384];
  const int n = SSL_read(ssl_.get(), buf, sizeof buf);
  if (n <= 0) {
    const int err = SSL_get_error(ssl_.get(), n);
    // A time-out is a stall; anything else ends the connection.
    const bool stalled = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
                         (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    ended_ = !stalled;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawReply> RawTlsClient::Read() {
  std::optional<RawReply> reply;
  // The buffer is tried first, so replies that arrived together are given one per call, even after
  // the connection has ended.
  while (!(reply = TakeReply(in_))) {
    if (!Fill()) {
      return std::nullopt;
    }
  }
  return reply;
}

std::optional<std::string> RawTlsClient::Rest() {
  while (Fill()) {
  }
  // After a stall the bytes read stay in in_ for a later call.
  if (!ended_) {
    return std::nullopt;
  }
  return std::exchange(in_, {});
}

}  // namespace quorvane::test
