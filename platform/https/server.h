// An HTTPS server over cpp-httplib: TLS 1.3 only, one certificate, one handler for every request.
//
// Every connection is served by a thread of its own, kept alive between requests; requests a client sends
// ahead of their replies (pipelined) are answered one after the other, in order. Request bodies stay on
// the connection until the handler reads them (Request::ReadBody) with the limit its route names; what a
// handler leaves unread is drained, and a body too large to drain closes the connection after the reply.
// The library's own answers for bodies (413), compression and byte ranges are switched off.
//
// Creating a server makes the process ignore SIGPIPE: a peer that goes away must not end it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/https/certificate.h"
#include "platform/https/https.h"

namespace quorvane::https {

struct ServerOptions {
  // An IPv4 or IPv6 address literal.
  std::string host = "127.0.0.1";
  // 0 lets the kernel pick a free port (see Server::Port).
  int port = 0;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::seconds idle_timeout{600};
  // How long one read or write inside a request, or the TLS handshake, may stall.
  std::chrono::seconds io_timeout{60};
};

class Server {
 public:
  // Create sets up the TLS context (TLS 1.3 only, the certificate and its chain, nothing else).
  static errors::Result<std::unique_ptr<Server>> Create(const ServerOptions& options, const Certificate& cert,
                                                        Handler handler);
  // Destroy only after Serve has returned (or was never called).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds and listens. A failure names the address the way a user reads it, "listen tcp
  // 127.0.0.1:8080: bind: address already in use", with the errno as errors::SystemError detail.
  errors::Status Listen();
  // Port is the bound port, after Listen.
  int Port() const;
  // Serve accepts connections until Close; it returns {} after Close and the failure of anything else.
  // It waits for the connection threads before it returns.
  errors::Status Serve();
  // Close stops accepting and drops open connections at once; a handler that is running finishes its
  // request. It may be called from any thread, more than once.
  void Close();

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// IsAddressInUse tells whether a Listen failure means that another socket holds the address.
bool IsAddressInUse(const errors::Error& err);

}  // namespace quorvane::https
