// The request side of the HTTPS server, apart from sockets and TLS: one connection's requests read by the
// request reader (request_reader.h: heads and bodies, strictly and within bounds), each handed to the
// server's handler with its body left on the stream until the handler reads it, and each reply written by
// cpp-httplib. The library is shown only a plain head made from what the reader took (the method and
// whether the connection ends; the target is the reader's, which the library never sees): it never reads
// a byte of the client's, so it cannot frame a request differently or refuse one the reader took, and it
// adds nothing of its own (no 100 Continue, no byte ranges, no compression).
//
// The library's own connection loop waits for the next request by polling the socket, which misses request
// bytes already read off it (a client that writes several requests at once has them all in one TLS record).
// The loop here asks the reader instead, which knows what it holds: every request of a buffer is answered,
// in order.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "platform/https/https.h"

namespace quorvane::https {

// ConnectionStream is the byte stream of one connection, with read-ahead kept between requests.
class ConnectionStream : public httplib::Stream {
 public:
  // WaitForRequest tells whether bytes of a next request are there or arrive within `idle`; false when the
  // connection ended or stayed idle.
  virtual bool WaitForRequest(std::chrono::milliseconds idle) = 0;
  // ReleaseBuffers gives back what the connection holds to read and write with, while no bytes wait to be
  // read: a connection that waits a while for its next request holds nothing (hundreds may wait at once).
  virtual void ReleaseBuffers() {}

  // What the connection's loop does now, for whoever keeps the connections: waiting for a request (the
  // connection may then be closed to make room for another), reading a head that must be whole by
  // `deadline` (after which the connection stops reading), serving a request.
  virtual void Waiting() {}
  virtual void ReadingHead(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  virtual void Serving() {}
  // Overdue tells whether the connection missed its deadline.
  virtual bool Overdue() const { return false; }
};

struct EngineOptions {
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  // How long a connection may wait for its first request: less than between requests, as a client that
  // opens a connection has a request to send.
  std::chrono::milliseconds first_request_timeout = std::chrono::seconds(30);
  // How long a whole head may take to arrive, from its first byte.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // How long one read or write inside a request may stall (the TLS stream applies it).
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // Sees each head the reader refuses, as far as it was read, with the answer it gets (status and body
  // already set): it may add headers and log the refusal, not change the answer. None when unset.
  Handler refused;
};

class Engine : public httplib::Server {
 public:
  Engine(https::Handler handler, const EngineOptions& options);

  // ServeConnection answers the requests that arrive on `stream` one after the other until the client
  // closes, the connection idles out, `stopping` says so, or a reply ends the connection (a request the
  // reader refused, one whose body is left unread, one that says so). `ssl` is the connection's TLS object,
  // null for bytes that did not come over TLS. False when the last request could not be read or its reply
  // not written.
  bool ServeConnection(ConnectionStream& stream, SSL* ssl, const std::function<bool()>& stopping);

  const EngineOptions& options() const { return options_; }

 private:
  void Dispatch(const httplib::Request& hreq, httplib::Response& hres);

  EngineOptions options_;
  https::Handler handler_;
};

}  // namespace quorvane::https
