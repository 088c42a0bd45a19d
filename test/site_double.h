// A double of the hosted public site that quorvane-test-remote probes, written from what its endpoints are
// documented to answer, on loopback over HTTPS with a test CA:
//   GET  /api/health                  the registration API: {"status", "version"}
//   GET  /health                      the verification API: {"status", "version", "pq_available"}
//   GET  /api/v1/did-resolve?did=     {"did", "resolved", "did_document", "source"} or {"resolved": false,
//                                     "error"}: did:web DIDs of the domains it serves are fetched over real
//                                     HTTPS (the nginx harness); did:key and other domains are not resolved
//   HEAD /api/v1/check?asset_url=     200 for a signed page, 404 for another, 400 for a URL that is not https
//   POST /api/v1/verify-advanced      422 without vrfy_url, 400 for one that is not https, else 200 with
//                                     "valid" (false: the double holds no signed sidecars) and "error"
//   OPTIONS on both health paths      CORS answers naming the caller's origin
//   the six public pages              /register/, /quietlane/, /quietlane/verify/, /quietlane/user-guides/,
//                                     /docs and /redoc
// Switches take either API down (503 on all its paths), change its health status, and set each page's
// answer. Every request is recorded: method, decoded path and query, body.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "test/https_peer.h"
#include "test/temp_dir.h"

namespace quorvane::test {

class SiteDouble {
 public:
  // Page is how one public page answers: its status, and a Location header when not empty.
  struct Page {
    int status = 200;
    std::string location;
  };
  // Switches are the site's state; the defaults are a healthy site.
  struct Switches {
    bool registration_down = false;
    bool verification_down = false;
    std::string registration_status = "ok";
    std::string verification_status = "ok";
    bool pq_available = true;
    bool cors = true;
    // verify-advanced answers "valid": true for every https URL.
    bool advanced_valid = false;
    std::map<std::string, Page> pages;  // by path; a page not named answers 200
    std::set<std::string> signed_assets;  // the pages the check answers 200 for
  };

  // Start serves on a free loopback port; `resolve_ca` is the CA the did:web fetches trust.
  static errors::Result<std::unique_ptr<SiteDouble>> Start(std::filesystem::path resolve_ca);

  // Origin is "https://127.0.0.1:<port>"; CaFile the PEM to trust for it.
  std::string Origin() const { return peer_->Origin(); }
  const std::filesystem::path& CaFile() const { return ca_file_; }

  // ServeDomain resolves the did:web DIDs of `domain` (as written in the DID: "example.com",
  // "127.0.0.1%3A8443") from `origin` in place of the domain's own https origin.
  void ServeDomain(std::string domain, std::string origin);
  void Set(Switches switches);
  // Reset restores a healthy site and forgets the requests (the served domains stay).
  void Reset();

  std::vector<SeenRequest> Requests() const { return peer_->Requests(); }

 private:
  SiteDouble() = default;
  void Serve(const SeenRequest& seen, https::Response& res);
  void Resolve(const SeenRequest& seen, https::Response& res);
  void Check(const SeenRequest& seen, https::Response& res);
  void VerifyAdvanced(const SeenRequest& seen, https::Response& res);

  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path resolve_ca_;
  mutable std::mutex mu_;
  Switches switches_;
  std::map<std::string, std::string> domains_;
  // Last, so that it is destroyed first: the server stops, and its requests end, before the state they use.
  std::unique_ptr<HttpsPeer> peer_;
};

}  // namespace quorvane::test
