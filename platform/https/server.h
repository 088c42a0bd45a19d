// An HTTPS server over cpp-httplib: TLS 1.3 only, one certificate, one handler for every request.
//
// Every connection is served by a thread of its own, kept alive between requests, within a limit of
// connections, with deadlines for its handshake and each request head; requests a client sends
// ahead of their replies (pipelined) are answered one after the other, in order. Request bodies stay on
// the connection until the handler reads them (Request::ReadBody) with the limit its route names; what a
// handler leaves unread is drained, and a body too large to drain closes the connection after the reply.
// The library's own answers for bodies (413), compression and byte ranges are switched off.
//
// Creating a server makes the process ignore SIGPIPE: a peer that goes away must not end it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
  // How long the TLS handshake may take, from the connection's accept.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20);
  // How long a connection may wait for its first request, and a kept-alive one for its next.
  std::chrono::milliseconds first_request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  // How long a request head may take to arrive whole, from its first byte; it is answered 408 after.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // How long one read or write inside a request may stall.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // The most connections served at once (each has a thread). A connection beyond it takes the place of
  // the one that has waited longest for a request, or is closed unserved when none waits; one that no
  // thread can be made for is closed too. Either way the server goes on accepting.
  std::size_t max_connections = 512;
  // Gets the server's own lines for the log: the limit reached, no thread to be had. May be empty.
  std::function<void(const std::string&)> log;
  // Sees each request head the server refuses before the handler (EngineOptions::refused). May be empty.
  Handler refused;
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
