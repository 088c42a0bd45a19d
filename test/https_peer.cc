/*
 * Runs an HTTPS server on a background thread for a test and keeps a copy of what reached it. A
 * request is copied, its body read and the copy stored under the mutex before the handler writes
 * the response. The test's thread reads or clears the same list under that mutex.
 */
#include "test/https_peer.h"

#include "platform/text/format.h"

namespace quorvane::test {

errors::Result<std::unique_ptr<HttpsPeer>> HttpsPeer::Start(const IssuedCert& cert, PeerHandler handler,
                                                            PeerOptions options) {
  auto certificate = https::Certificate::FromPEM(cert.cert_pem, cert.key_pem);
  if (!certificate) {
    return std::unexpected(std::move(certificate.error()));
  }
  std::unique_ptr<HttpsPeer> peer(new HttpsPeer);
  peer->host_ = options.host;
  peer->handler_ = handler ? std::move(handler) : [](const SeenRequest&, https::Response& res) {
    res.headers.Set("Content-Type", "application/json");
    res.body = "{}";
  };
  HttpsPeer* self = peer.get();
  auto serve = [self](https::Request& req, https::Response& res) {
    SeenRequest seen{req, {}};
    // The record outlives the request, so it drops the reader; `req` keeps its own for the read
    // below.
    seen.request.read_body = nullptr;
    req.body_limit = std::size_t{1} << 20;
    if (auto body = req.ReadBody()) {
      seen.body = std::move(*body);
    }
    {
      // Held only for the append, so a handler may call Requests() without deadlock.
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(seen);
    }
    self->handler_(seen, res);
  };
  auto server = https::Server::Create({.host = options.host, .port = options.port}, *certificate, serve);
  if (!server) {
    return std::unexpected(std::move(server.error()));
  }
  peer->server_ = std::move(*server);
  if (auto listened = peer->server_->Listen(); !listened) {
    return std::unexpected(std::move(listened.error()));
  }
  // Read after Listen: with port 0 the number is known only once the socket is bound.
  peer->port_ = peer->server_->Port();
  peer->thread_ = std::thread([self] { (void)self->server_->Serve(); });
  return peer;
}

// The thread uses this object, so it is joined before the members go. After a failed Start the
// server or the thread may be unset.
HttpsPeer::~HttpsPeer() {
  if (server_) {
    server_->Close();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string HttpsPeer::Origin() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return text::Sprintf(v6 ? "https://[%s]:%d" : "https://%s:%d", host_, port_);
}

std::vector<SeenRequest> HttpsPeer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void HttpsPeer::ClearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

}  // namespace quorvane::test
