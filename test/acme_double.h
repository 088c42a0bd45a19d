// An ACME authority double on loopback, for the answers a real one (pebble) will not give: it speaks the
// protocol as a CA does (directory, nonces, signed requests checked with the account's key, account, order,
// authorization, finalization, certificate) and issues, for the key and name of the request, a certificate
// of its own CA, unless a test makes it hostile: a certificate for another name, for another key, or one
// already expired; terms of service at any address; or a directory that trickles a byte at a time and never
// ends. Its authorizations are valid from the start (no DNS step), so join reaches the certificate at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/value.h"
#include "test/temp_dir.h"
#include "test/test_ca.h"

namespace quorvane::test {

// What the double's certificate is, for the key and name the request asked for.
enum class AcmeIssue {
  kHonest,      // for the request's key and name, valid for 90 days
  kOtherName,   // for the request's key, but for evil.localhost
  kOtherKey,    // for the request's name, over a key of the double's own
  kExpired,     // for the request's key and name, but it ended yesterday
};

// One request as it arrived: method and path, and for a signed request the payload it carried.
struct AcmeRequest {
  std::string method;
  std::string path;
  json::Value payload;  // null for a POST-as-GET or an unsigned request
};

class AcmeDouble {
 public:
  static errors::Result<std::unique_ptr<AcmeDouble>> Start();
  ~AcmeDouble();
  AcmeDouble(const AcmeDouble&) = delete;
  AcmeDouble& operator=(const AcmeDouble&) = delete;

  // DirectoryUrl is "https://127.0.0.1:<port>/dir"; CaFile the PEM of the CA of its HTTPS certificate (and
  // of the certificates it issues).
  std::string DirectoryUrl() const;
  const std::filesystem::path& CaFile() const { return tls_.ca_file; }

  void SetIssue(AcmeIssue issue);
  // SetTerms puts meta.termsOfService in the directory; an account then needs termsOfServiceAgreed.
  void SetTerms(std::string url);
  // SetProcessingPolls makes the order "processing" for that many polls after its finalization.
  void SetProcessingPolls(int polls);
  // TrickleDirectory makes the directory answer a byte every 200 ms, never ending until the double stops.
  void TrickleDirectory(bool trickle);

  std::vector<AcmeRequest> Requests() const;

 private:
  AcmeDouble() = default;
  void Handle(const httplib::Request& req, httplib::Response& res);
  // Signed reads the JWS of a POST and checks its nonce, url and signature; the account key it names (or
  // brings, for a new account) is returned in `jwk`.
  errors::Result<json::Value> Signed(const httplib::Request& req, json::Value* jwk);
  std::string Nonce();
  std::string Url(std::string_view path) const;
  void Finalize(const json::Value& payload, httplib::Response& res);

  TempDir dir_;
  TlsFiles tls_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  AcmeIssue issue_ = AcmeIssue::kHonest;
  std::string terms_;
  int processing_polls_ = 0;
  bool trickle_ = false;
  std::vector<AcmeRequest> requests_;
  std::set<std::string> nonces_;  // issued and not yet used
  int next_nonce_ = 0;
  std::optional<json::Value> account_jwk_;
  std::string domain_;  // of the order
  std::string order_status_ = "ready";
  int polls_left_ = 0;
  std::string certificate_;  // PEM chain, once finalized
};

}  // namespace quorvane::test
