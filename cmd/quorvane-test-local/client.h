// The client of the local service as quorvane-test-local speaks to it. Reading needs no secret, so GETs and
// preflights go unverified (the service may serve its self-signed certificate; the tls_cert test judges
// it). The session token grants signing with the user's keys: it goes only over a connection whose
// certificate is trusted for "localhost" or is exactly the home's localhost.crt, checked on that very
// connection; elsewhere the POST goes without it, and the report says why.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/console/report.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace quorvane::testlocal {

inline constexpr std::chrono::seconds kRequestTimeout{10};

class ServiceClient {
 public:
  // `home` holds the service's session-token and localhost.crt.
  ServiceClient(std::filesystem::path home, console::Report& report) : home_(std::move(home)), report_(report) {}

  // Get and Do send an unverified request to a loopback URL (a URL elsewhere is refused).
  errors::Result<http::Response> Get(const std::string& url) const;
  errors::Result<http::Response> Do(http::Request request) const;
  // AuthPost posts `body` with `content_type`, with the bearer token where the peer has shown it may have it.
  errors::Result<http::Response> AuthPost(const std::string& url, const std::string& content_type,
                                          const std::string& body) const;

  // OwnCertificate is the certificate the service makes for itself in the home: localhost.crt.
  std::filesystem::path OwnCertificate() const { return home_ / "localhost.crt"; }
  // ServesOwnCertificate tells whether `url` answers over a connection whose certificate is trusted for
  // localhost or is exactly OwnCertificate: the connections the token may go over. The failure says why not.
  errors::Status ServesOwnCertificate(const std::string& url) const;

  // FetchAuthToken reads the token of the run: the home's session-token file, trimmed, else what
  // /auth-token at `auth_token_url` answers; it reports where the token came from.
  void FetchAuthToken(const std::string& auth_token_url);
  const std::string& Token() const { return token_; }

 private:
  std::filesystem::path home_;
  console::Report& report_;
  std::string token_;
};

}  // namespace quorvane::testlocal
