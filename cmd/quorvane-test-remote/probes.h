// The probes of quorvane-test-remote, one function per test, and the one HTTP client of the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/console/report.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/json/value.h"

namespace quorvane::testremote {

inline constexpr std::chrono::seconds kRequestTimeout{15};

// Site is what a run probes: the base URL (no "/" at its end) and the build's settings.
struct Site {
  std::string base;
  std::string custom_did;  // the flag did; empty for none
  std::string org_did;
  std::string signed_asset_url;
  std::string plain_asset_url;
  std::string non_sidecar_url;
  std::string unreachable_sidecar_url;
  std::string unknown_did;
  std::string webmail_origin;
  std::string extension_origin;
  std::string registration_label;
  std::string verification_label;
  std::string docs_label;
  std::string redoc_label;
};

// Site texts from the build settings, below `base`.
Site DefaultSite(std::string base);

// Client sends every request of a run: a time-out of 15 s each, the server verified against the system's
// trusted roots, redirects followed. Get and Post print "Cannot connect: <url>" when they fail.
class Client {
 public:
  explicit Client(console::Report& report) : report_(report) {}
  std::optional<http::Response> Get(const std::string& url) const;
  // Post sends `json` with the content type "application/json".
  std::optional<http::Response> Post(const std::string& url, const std::string& json) const;
  // Send sends a request as it is and prints nothing.
  errors::Result<http::Response> Send(http::Request request) const;

 private:
  std::optional<http::Response> SendOrSay(http::Request request) const;
  console::Report& report_;
};

// A row of the version table.
struct NameVal {
  std::string name;
  std::string val;
};
std::vector<NameVal> CollectVersions(const Site& site, const Client& client);

// GetReply GETs `url` and reads the reply as a JSON object; a failed request (said by the client) or a status
// other than 200 (said as "HTTP %d" here) gives none.
std::optional<json::Value> GetReply(const Client& client, console::Report& r, const std::string& url);

bool TestRegHealth(const Site& site, const Client& client, console::Report& r);
bool TestVerifyHealth(const Site& site, const Client& client, console::Report& r);
bool TestDIDResolveOrg(const Site& site, const Client& client, console::Report& r);
bool TestDIDResolveInvalid(const Site& site, const Client& client, console::Report& r);
bool TestDIDResolveCustom(const Site& site, const Client& client, console::Report& r);
bool TestVRFYCheck(const Site& site, const Client& client, console::Report& r);
bool TestVerifyAdvanced(const Site& site, const Client& client, console::Report& r);
bool TestCORS(const Site& site, const Client& client, console::Report& r);
bool TestWebPages(const Site& site, const Client& client, console::Report& r);

// DIDQuery is the query parameter "did" with the DID percent-encoded, ":" kept: "did:web:h%3A8443" reaches the
// server as written, and "&", "#", "+" or blanks cannot change the query.
std::string DIDQuery(std::string_view did);

}  // namespace quorvane::testremote
