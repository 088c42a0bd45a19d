// A real authoritative server for DNS tests: Knot DNS on its own loopback address, with zones the test
// describes and, where asked, signed by knot itself. Started as a child process, stopped with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test/daemon.h"
#include "test/temp_dir.h"

namespace quorvane::test {

struct KnotZone {
  std::string name;  // "signed.test", without the closing dot
  // Zone-file lines below the SOA, NS and glue that the harness writes; owner names relative to the zone
  // or absolute: "_did IN URI 1 0 \"did:web:signed.test\"".
  std::vector<std::string> records;
  // Knot signs the zone itself with an Ed25519 KSK and ZSK, which it makes on first load.
  bool sign = false;
};

struct KnotOptions {
  int port = 0;  // 0: a port free for UDP and TCP on the server's address
};

// A DS record as keymgr reports it for a zone's key-signing key.
struct KnotDS {
  int key_tag = 0;
  int algorithm = 0;
  int digest_type = 0;
  std::string digest;  // upper-case hex
};

class KnotServer {
 public:
  // Start writes the configuration and zones into a temporary folder, starts knotd in the foreground on
  // a random 127.x.y.z address and waits until every zone answers (signed zones with their DNSKEYs). The
  // error text carries knotd's log.
  static std::expected<std::unique_ptr<KnotServer>, std::string> Start(const std::vector<KnotZone>& zones,
                                                                       const KnotOptions& options = {});
  ~KnotServer();
  KnotServer(const KnotServer&) = delete;
  KnotServer& operator=(const KnotServer&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  // Address is "127.x.y.z:port", as the DNS client takes it.
  std::string Address() const;
  // DS gives the DS records that knot's own key manager computes for the zone's KSKs.
  std::expected<std::vector<KnotDS>, std::string> DS(std::string_view zone) const;
  std::string Log() const;

 private:
  KnotServer() = default;
  std::expected<void, std::string> Launch(const std::vector<KnotZone>& zones);
  std::expected<void, std::string> WaitReady(const std::vector<KnotZone>& zones) const;
  void Stop();

  TempDir dir_;
  std::string host_;
  int port_ = 0;
  mutable Daemon process_;  // WaitReady looks whether it ended
};

// FreeDNSPort gives a port that was free a moment ago for both UDP and TCP on `host`, or 0.
int FreeDNSPort(std::string_view host);

}  // namespace quorvane::test
