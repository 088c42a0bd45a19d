// An HTTPS peer on loopback over the system's own server (platform/https): it presents the certificate a test
// chose, records every request and answers with the test's handler. Doubles of hosted sites and impostors
// of local services stand on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/https/https.h"
#include "platform/https/server.h"
#include "test/test_ca.h"

namespace quorvane::test {

// SeenRequest is one request as it arrived: method, decoded path and query, the target as sent, headers and
// the body (read up to 1 MiB).
struct SeenRequest {
  https::Request request;  // without its body reader
  std::string body;
};

using PeerHandler = std::function<void(const SeenRequest&, https::Response&)>;

struct PeerOptions {
  std::string host = "127.0.0.1";  // an address literal: "127.0.0.1" or "::1"
  int port = 0;                    // 0 lets the kernel pick one
};

class HttpsPeer {
 public:
  // Start listens and serves in a thread of its own. A null handler answers every request 200 "{}".
  static errors::Result<std::unique_ptr<HttpsPeer>> Start(const IssuedCert& cert, PeerHandler handler = nullptr,
                                                          PeerOptions options = {});
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  int Port() const { return port_; }
  // Origin is "https://127.0.0.1:<port>" (the address in brackets for IPv6); Url appends `path`.
  std::string Origin() const;
  std::string Url(std::string_view path) const { return Origin() + std::string(path); }

  // Requests lists what arrived so far, in order of arrival.
  std::vector<SeenRequest> Requests() const;
  void ClearRequests();

 private:
  HttpsPeer() = default;

  std::string host_;
  int port_ = 0;
  PeerHandler handler_;
  std::unique_ptr<https::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace quorvane::test
