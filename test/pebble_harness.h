// A real ACME server on loopback for tests of the ACME client: Debian's pebble, with pebble-challtestsrv as
// the DNS server it validates DNS-01 challenges against. Tests set the records a person would publish
// through challtestsrv's management interface and point their DNS questions at its DNS port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "test/daemon.h"
#include "test/temp_dir.h"
#include "test/test_ca.h"

namespace quorvane::test {

inline constexpr std::string_view kPebblePath = "/usr/bin/pebble";
inline constexpr std::string_view kChallTestSrvPath = "/usr/bin/pebble-challtestsrv";

struct PebbleOptions {
  // Percentages of good nonces refused as badNonce and of valid authorizations reused by a new order.
  // Both are 0 unless a test asks: pebble's own defaults (5 % and 50 %) would make runs differ.
  int nonce_reject_percent = 0;
  int authz_reuse_percent = 0;
};

class PebbleServer {
 public:
  // Start starts challtestsrv and pebble on free loopback ports (pebble's HTTPS with a certificate of a test
  // CA, its DNS at challtestsrv, validation without pebble's random sleeps) and waits until both answer.
  static errors::Result<std::unique_ptr<PebbleServer>> Start(const PebbleOptions& options = {});
  ~PebbleServer();
  PebbleServer(const PebbleServer&) = delete;
  PebbleServer& operator=(const PebbleServer&) = delete;

  // DirectoryUrl is the ACME directory, "https://127.0.0.1:<port>/dir".
  std::string DirectoryUrl() const;
  // CaFile is the PEM of the CA that signed pebble's HTTPS certificate.
  const std::filesystem::path& CaFile() const { return tls_.ca_file; }
  // DnsAddress is challtestsrv's DNS server, "127.0.0.1:<port>", over UDP and TCP.
  std::string DnsAddress() const;

  // The DNS data that challtestsrv answers; hosts are fully qualified ("_acme-challenge.example.test.").
  errors::Status SetTXT(std::string_view host, std::string_view value) const;
  errors::Status ClearTXT(std::string_view host) const;
  errors::Status SetCNAME(std::string_view host, std::string_view target) const;
  errors::Status ClearCNAME(std::string_view host) const;
  errors::Status SetServfail(std::string_view host) const;

  // RootPem is the root that pebble made at its start and issues under (its management interface's roots/0).
  errors::Result<std::string> RootPem() const;
  // Log gives what both programs have written so far.
  std::string Log() const;

 private:
  PebbleServer() = default;
  errors::Status Launch(const PebbleOptions& options);
  errors::Status Manage(std::string_view path, std::string_view body) const;

  TempDir dir_;
  TlsFiles tls_;
  int acme_port_ = 0;
  int management_port_ = 0;
  int dns_port_ = 0;
  int chall_management_port_ = 0;
  Daemon chall_;
  Daemon pebble_;
};

}  // namespace quorvane::test
