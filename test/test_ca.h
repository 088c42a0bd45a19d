// A certificate authority for tests, so that TLS peers on loopback can be verified as in production.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/handle/openssl.h"

namespace quorvane::test {

using handle::PKeyPtr;
using handle::X509Ptr;

// The names a loopback server answers to: IP:127.0.0.1, IP:::1 and DNS:localhost.
inline const std::vector<std::string> kLoopbackNames = {"127.0.0.1", "::1", "localhost"};

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

// Validity is a certificate's window as offsets from the moment it is made: by default from an hour ago
// (clocks of peers may lag a little) for a day.
struct Validity {
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

// TestCa holds a fresh EC P-256 key and a self-signed CA certificate, valid for a day by default.
class TestCa {
 public:
  static errors::Result<TestCa> Create(std::string_view common_name = "Quorvane Test CA", Validity validity = {});

  const std::string& CertPem() const { return cert_pem_; }

  // IssueServer signs a server certificate (serverAuth) with a new P-256 key for `names`: each one that
  // parses as an IPv4 or IPv6 address becomes an IP entry of the subject alternative names, the rest DNS.
  // Its common name is the first name.
  errors::Result<IssuedCert> IssueServer(std::span<const std::string> names = kLoopbackNames,
                                         Validity validity = {}) const;
  // IssueFor signs a server certificate for `names` over a key its holder keeps (`public_key`, as a
  // certificate request brings it), as a CA answers the request: the certificate's PEM alone.
  errors::Result<std::string> IssueFor(EVP_PKEY* public_key, std::span<const std::string> names,
                                       Validity validity = {}) const;

  // SelfSignedServer makes a server certificate that is its own issuer (subject and issuer the same name),
  // as a server makes one for itself when it has nothing better.
  static errors::Result<IssuedCert> SelfSignedServer(std::string_view common_name,
                                                     std::span<const std::string> names = kLoopbackNames,
                                                     Validity validity = {});

 private:
  TestCa(PKeyPtr key, X509Ptr cert, std::string cert_pem)
      : key_(std::move(key)), cert_(std::move(cert)), cert_pem_(std::move(cert_pem)) {}

  PKeyPtr key_;
  X509Ptr cert_;
  std::string cert_pem_;
};

// TlsFiles are the PEM files that WriteTestTls makes.
struct TlsFiles {
  std::filesystem::path ca_file;    // the CA certificate, to trust
  std::filesystem::path cert_file;  // the server certificate
  std::filesystem::path key_file;   // the server's private key, mode 0600
};

// WriteTestTls makes a new CA and a server certificate for `names` (by default the loopback names) and writes
// ca.pem, server.pem and server.key into `dir`.
errors::Result<TlsFiles> WriteTestTls(const std::filesystem::path& dir,
                                      std::span<const std::string> names = kLoopbackNames);

}  // namespace quorvane::test
