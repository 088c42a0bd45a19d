/*
 * Sets up the addresses and labels the remote tests run against, sends their HTTP requests and
 * gathers version rows from the two health endpoints. Get and Post fill in a request and pass it
 * through SendOrSay to Send, which sets the timeout. SendOrSay reports a failed connection itself,
 * while a caller of Send receives the error and has to report it.
 */
#include "build_settings.h"
#include "cmd/quorvane-test-remote/probes.h"
#include "platform/http/url.h"
#include "platform/json/lenient.h"
#include "platform/text/format.h"

namespace quorvane::testremote {

Site DefaultSite(std::string base) {
  Site s;
  s.base = std::move(base);
  s.org_did = build::kSiteOrgDID;
  s.signed_asset_url = build::kSignedAssetURL;
  s.plain_asset_url = build::kPlainAssetURL;
  s.non_sidecar_url = build::kNonSidecarURL;
  s.unreachable_sidecar_url = build::kUnreachableSidecarURL;
  s.unknown_did = build::kUnknownDID;
  s.webmail_origin = build::kWebMailOrigin;
  s.extension_origin = build::kExtensionOrigin;
  s.registration_label = build::kRegistrationAPILabel;
  s.verification_label = build::kVerificationAPILabel;
  s.docs_label = build::kDocsLabel;
  s.redoc_label = build::kRedocLabel;
  return s;
}

std::string DIDQuery(std::string_view did) { return "did=" + http::PercentEncode(did, ":"); }

errors::Result<http::Response> Client::Send(http::Request request) const {
  request.timeout = kRequestTimeout;
  return http::Do(request);
}

// An empty result means that no answer came and the failure is already printed. An HTTP error
// status is still an answer, so callers check the status themselves.
std::optional<http::Response> Client::SendOrSay(http::Request request) const {
  // Copied first, because the request is moved away before the failure message needs its address.
  const std::string url = request.url;
  auto answer = Send(std::move(request));
  if (!answer) {
    report_.Fail(text::Sprintf("Cannot connect: %s", url));
    return std::nullopt;
  }
  return std::move(*answer);
}

std::optional<http::Response> Client::Get(const std::string& url) const {
  http::Request req;
  req.url = url;
  return SendOrSay(std::move(req));
}

std::optional<http::Response> Client::Post(const std::string& url, const std::string& json) const {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json;
  return SendOrSay(std::move(req));
}

// Gives three rows when the verification API answers and two when it does not, since the
// post-quantum row depends on its reply.
std::vector<NameVal> CollectVersions(const Site& site, const Client& client) {
  std::vector<NameVal> rows;
  if (auto reg = client.Get(site.base + "/api/health")) {
    rows.push_back({site.registration_label, json::ValueText(json::ObjectOrEmpty(reg->body).Find("version"))});
  } else {
    rows.push_back({site.registration_label, "unreachable"});
  }
  if (auto verify = client.Get(site.base + "/health")) {
    const json::Value health = json::ObjectOrEmpty(verify->body);
    rows.push_back({site.verification_label, json::ValueText(health.Find("version"))});
    rows.push_back({"Post-Quantum (ML-DSA-44)", json::TrueAt(health, "pq_available") ? "available" : "not available"});
  } else {
    rows.push_back({site.verification_label, "unreachable"});
  }
  return rows;
}

}  // namespace quorvane::testremote
