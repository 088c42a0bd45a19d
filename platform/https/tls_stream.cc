#include "platform/https/tls_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvane::https {
namespace {

// One TLS record holds at most 16 KiB of data: a whole one fits.
constexpr std::size_t kReadBuffer = 16384;
// How long after its deadline a read that stalls inside a TLS record is cut off.
constexpr auto kStallAfterDeadline = std::chrono::seconds(2);

// WaitFor polls `fd` for `events` up to `timeout`; true when it is ready (or has ended: the read or write
// then tells).
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX)));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void Address(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// Retry tells whether a failed TLS call was only interrupted by a signal.
bool Retry(SSL* ssl, int ret) { return SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && errno == EINTR; }

}  // namespace

TlsStream::TlsStream(SSL* ssl, int fd, std::chrono::milliseconds io_timeout, ConnectionSet& conns)
    : ssl_(ssl), fd_(fd), io_timeout_(io_timeout), conns_(conns) {}

void TlsStream::ReadingHead(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  conns_.Busy(fd_, deadline + kStallAfterDeadline);
}

void TlsStream::Serving() {
  deadline_.reset();
  conns_.Busy(fd_, std::nullopt);
}

std::chrono::milliseconds TlsStream::ReadTimeout() const {
  if (!deadline_) {
    return io_timeout_;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    overdue_ = true;
    return std::chrono::milliseconds(0);
  }
  return std::min(io_timeout_, left);
}

void TlsStream::Waiting() {
  deadline_.reset();
  conns_.Waiting(fd_);
}

void TlsStream::ReleaseBuffers() {
  if (Buffered()) {
    return;  // bytes of a next request: kept, and the buffers with them
  }
  buf_.reset();
  pos_ = end_ = 0;
  // Fails only while the TLS layer holds bytes, which Buffered has ruled out: nothing is lost either way.
  (void)SSL_free_buffers(ssl_);
}

bool TlsStream::is_readable() const {
  if (Buffered()) {
    return true;
  }
  const auto timeout = ReadTimeout();
  return !overdue_ && WaitFor(fd_, POLLIN, timeout);
}

bool TlsStream::is_writable() const { return WaitFor(fd_, POLLOUT, io_timeout_); }

ssize_t TlsStream::read(char* ptr, size_t size) {
  if (pos_ == end_) {
    if (!Buffered()) {
      const auto timeout = ReadTimeout();
      if (overdue_ || !WaitFor(fd_, POLLIN, timeout)) {
        (void)ReadTimeout();  // a wait that ran to the deadline makes the connection overdue
        return -1;
      }
    }
    if (!buf_) {
      buf_ = std::make_unique_for_overwrite<char[]>(kReadBuffer);  // only what is read into it is touched
    }
    int n;
    do {
      errno = 0;
      n = SSL_read(ssl_, buf_.get(), static_cast<int>(kReadBuffer));
    } while (n <= 0 && Retry(ssl_, n));
    if (n <= 0) {
      return n == 0 ? 0 : -1;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(size, end_ - pos_);
  std::memcpy(ptr, buf_.get() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t TlsStream::write(const char* ptr, size_t size) {
  if (!is_writable()) {
    return -1;
  }
  int n;
  do {
    errno = 0;
    n = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  } while (n <= 0 && Retry(ssl_, n));
  return n > 0 ? n : -1;
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    Address(addr, len, ip, port);
  }
}

void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    Address(addr, len, ip, port);
  }
}

bool TlsStream::WaitForRequest(std::chrono::milliseconds idle) { return Buffered() || WaitFor(fd_, POLLIN, idle); }

}  // namespace quorvane::https
