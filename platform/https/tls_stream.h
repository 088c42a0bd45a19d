// The byte stream of one TLS connection, read through a buffer of its own. Bytes read past the end of one
// request stay in the buffer (or in the TLS layer, decrypted) for the next, and the wait for a next request
// looks there before it waits on the socket.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/https/connections.h"
#include "platform/https/engine.h"

namespace quorvane::https {

class TlsStream final : public ConnectionStream {
 public:
  // TlsStream reads and writes through `ssl` (set up on the connected socket `fd`); a read or write that
  // stalls longer than `io_timeout` fails. What the connection does is told to `conns`, which tracks `fd`.
  // None is owned.
  TlsStream(SSL* ssl, int fd, std::chrono::milliseconds io_timeout, ConnectionSet& conns);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  bool WaitForRequest(std::chrono::milliseconds idle) override;
  void Waiting() override { conns_.Waiting(fd_); }
  void ReadingHead(std::chrono::steady_clock::time_point deadline) override { conns_.Busy(fd_, deadline); }
  void Serving() override { conns_.Busy(fd_, std::nullopt); }
  bool Overdue() const override { return conns_.Overdue(fd_); }

 private:
  // Buffered: bytes are there without touching the socket (decrypted, or read ahead and not yet).
  bool Buffered() const { return pos_ < end_ || SSL_has_pending(ssl_) == 1; }

  SSL* ssl_;
  int fd_;
  std::chrono::milliseconds io_timeout_;
  ConnectionSet& conns_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvane::https
