// The byte stream of one TLS connection, read through a buffer of its own. Bytes read past the end of one
// request stay in the buffer (or in the TLS layer, decrypted) for the next, and the wait for a next request
// looks there before it waits on the socket.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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
  // ReleaseBuffers gives back the read buffer and the TLS layer's.
  void ReleaseBuffers() override;
  void Waiting() override;
  // ReadingHead bounds every read by `deadline`: one past it fails, and the connection is overdue. Should
  // a read stall inside a TLS record instead, the connection set shuts its reading a little later.
  void ReadingHead(std::chrono::steady_clock::time_point deadline) override;
  void Serving() override;
  bool Overdue() const override { return overdue_ || conns_.Overdue(fd_); }

 private:
  // Buffered: bytes are there without touching the socket (decrypted, or read ahead and not yet).
  bool Buffered() const { return pos_ < end_ || SSL_has_pending(ssl_) == 1; }
  // ReadTimeout is how long the next read may wait: the I/O time-out, or what is left before the deadline
  // (none when it has passed, which makes the connection overdue).
  std::chrono::milliseconds ReadTimeout() const;

  SSL* ssl_;
  int fd_;
  std::chrono::milliseconds io_timeout_;
  ConnectionSet& conns_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  mutable bool overdue_ = false;
  std::unique_ptr<char[]> buf_;  // kReadBuffer bytes, while the connection has it
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvane::https
