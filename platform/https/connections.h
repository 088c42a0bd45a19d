// The live TLS connections of one server, so that closing the server can drop them at once instead of
// waiting for each to time out.
#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <unordered_map>

namespace quorvane::https {

class ConnectionSet {
 public:
  // Add records the socket of a connection whose handshake starts; after DropAll it is dropped at once.
  void Add(const SSL* ssl, int fd);
  // Remove forgets a connection; it runs when the connection's SSL object is freed, before its socket is
  // closed, so a recorded socket is always still the connection's own.
  void Remove(const SSL* ssl);
  // DropAll shuts every recorded socket down, which wakes its thread and ends the connection.
  void DropAll();

 private:
  std::mutex mu_;
  std::unordered_map<const SSL*, int> fds_;
  bool closing_ = false;
};

// AttachConnectionSet makes every connection of `ctx` record itself in `conns` (which must outlive the
// connections) and turns off Nagle's delay on its socket, as replies are written in pieces.
void AttachConnectionSet(SSL_CTX& ctx, ConnectionSet* conns);

}  // namespace quorvane::https
