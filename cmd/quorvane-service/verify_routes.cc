// POST /verify-attachment and GET/POST /verify-did: a document and its sidecar checked by the verifier. An
// attachment's document is hashed as it arrives and its sidecar is handed over as sent; a published DID
// document is fetched once, and those bytes are both what its sidecar is checked over and the signer's
// document the verifier uses. Sidecars and DID documents reach the verifier as the bytes that came in (the
// request's own text of the sidecar, the bytes as served), never parsed and written again.
#include <malloc.h>

#include <optional>
#include <string>

#include "cmd/quorvane-service/api.h"
#include "cmd/quorvane-service/attachment.h"
#include "cmd/quorvane-service/json_body.h"
#include "cmd/quorvane-service/later_routes.h"
#include "cmd/quorvane-service/public_url.h"
#include "cmd/quorvane-service/verdict.h"
#include "cmd/quorvane-service/verify_settings.h"
#include "internal/config/key_folder.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/didcore/resolve.h"
#include "internal/verifier/failure_reason.h"
#include "internal/verifier/key_vouching.h"
#include "internal/verifier/verifier.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/text/format.h"

namespace quorvane::service {
namespace {

constexpr std::chrono::seconds kFetchTimeout{15};
constexpr std::size_t kFetchedBytes = std::size_t{1} << 20;
// Bodies from this size on give the memory left free after them back to the system.
constexpr std::size_t kTrimAfter = std::size_t{1} << 20;

struct VerifyDIDRequest {
  std::string url;
  bool audit = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("url", &VerifyDIDRequest::url), json::Field("audit", &VerifyDIDRequest::audit)};
  }
};

// Fetch GETs one URL of /verify-did: no redirect is followed, every connection is checked, and nothing runs
// past the verification's deadline.
errors::Result<http::Response> Fetch(const std::string& url, const AddressPolicy& policy, const verifier::Context& ctx) {
  http::Request r;
  r.url = url;
  r.headers = {{"User-Agent", std::string(didcore::kUserAgent)}, {"Accept", "application/json"}};
  r.timeout = kFetchTimeout;
  r.deadline = ctx.deadline;
  r.max_body_bytes = kFetchedBytes;
  r.follow_redirects = false;
  r.allow_address = policy.Check();
  return http::Do(r);
}

std::string DocumentURL(const std::string& url) {
  if (url.size() >= 9 && url.ends_with("/did.json")) {
    return url;
  }
  return url.ends_with("/") ? url + ".well-known/did.json" : url + "/.well-known/did.json";
}

std::string Domain(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
    }
  }
  return std::string(url.substr(0, url.find('/')));
}

// PathOf is what follows a URL's authority ("/a/did.json"); empty when nothing does.
std::string_view PathOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return {};
  }
  const std::size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

// ServedUnderItsOwnDID holds when the document came from the very URL its `id` names under did:web. A
// document and sidecar copied from another site would otherwise verify for the site that copied them.
bool ServedUnderItsOwnDID(std::string_view id, std::string_view doc_url) {
  auto own = didcore::DIDToURL(id);
  if (!own) {
    return false;
  }
  auto want = http::ParseUrl(*own);
  auto got = http::ParseUrl(doc_url);
  return want && got && want->scheme == got->scheme && want->host == got->host && want->port == got->port &&
         PathOf(*own) == PathOf(doc_url);
}

// TrimAfterLargeBody gives what the allocator's arenas keep free back to the system once a large body's
// request is done, rather than whenever they next shrink on their own.
struct TrimAfterLargeBody {
  explicit TrimAfterLargeBody(const https::Request& req) : large(req.declared_body_size >= kTrimAfter) {}
  ~TrimAfterLargeBody() {
    if (large) {
      malloc_trim(0);
    }
  }
  TrimAfterLargeBody(const TrimAfterLargeBody&) = delete;
  TrimAfterLargeBody& operator=(const TrimAfterLargeBody&) = delete;
  bool large;
};

json::Value Details(const verifier::Result& r) {
  return ReplyValue({
      {"document_integrity", json::Value::Bool(r.document_integrity)},
      {"manifest_integrity", json::Value::Bool(r.manifest_integrity)},
      {"did_resolved", json::Value::Bool(r.did_resolved)},
      {"signature_valid", json::Value::Bool(r.signature_valid)},
      {"dns_uri_valid", json::Value::Bool(r.dns_uri_valid)},
      {"dns_tlsa_valid", json::Value::Bool(r.dns_tlsa_valid)},
      {"trust_registry_authorized", json::Value::Bool(r.trust_registry)},
      {"pq_verified", json::Value::Bool(r.pq_verified)},
  });
}

}  // namespace

void HandleVerifyAttachment(const ServiceState& state, https::Request& req, https::Response& res) {
  const TrimAfterLargeBody trim(req);
  // The document is hashed as the body arrives, and the verifier takes that hash and the sidecar as sent:
  // neither is written anywhere, and the upload is never held whole. The name, which may be most of the
  // body, is held once: read where it arrived, and sent back as the reply is written out.
  auto attachment = ReadAttachment(req);
  if (!attachment) {
    JsonErr(res, "Invalid JSON", 400);
    return;
  }
  VerifyAttachmentRequest* request = &attachment->request;
  const json::Value* payload = SidecarPayload(request->signature);
  const std::string_view did = payload != nullptr ? payload->StringAt("did") : std::string_view();
  const std::string_view email = payload != nullptr ? payload->StringAt("sourceEmail") : std::string_view();

  Reply reply{
      {"verified", json::Value::Bool(false)},
      {"did_domain_mismatch", json::Value::Bool(CheckDIDDomainMismatch(did, email))},
      {"metadata", payload != nullptr ? *payload : json::Value()},
  };
  reply["filename"] = json::Value::String(std::move(request->filename));  // moved: a list would copy it
  const auto& hash = attachment->document_hash;
  if (!hash) {
    reply["error"] = json::Value::String(
        text::Sprintf("Verification failed: %v", errors::Wrap(hash.error(), "failed to hash document")));
    JsonRespTaking(res, ReplyValue(std::move(reply)));
    return;
  }
  if (!*hash) {
    reply["error"] = json::Value::String("Invalid base64 file content");
    JsonRespTaking(res, ReplyValue(std::move(reply)));
    return;
  }

  const verifier::VerifyOptions options =
      MakeVerifyOptions(LoadVerifySettings(state.home), AuditRequested(req, request->audit),
                        (state.home / config::kDocumentFileName).native());
  const verifier::Verification v =
      verifier::VerifyHashed(verifier::Context{}, **hash, attachment->sidecar, options);
  if (!v.ok()) {
    reply["error"] = json::Value::String(text::Sprintf("Verification failed: %v", *v.error));
  } else if (v.result.signature_valid) {
    reply["verified"] = json::Value::Bool(true);
    ApplyVerdict(reply, v.result);
  }
  // A failure says why, so that a changed document, a key retired with no trusted time to show the signature
  // came before, and a key the signer does not hold are told apart.
  if (const std::string_view reason = verifier::FailureReason(v); !reason.empty()) {
    reply["reason"] = json::Value::String(std::string(reason));
  }
  JsonRespTaking(res, ReplyValue(std::move(reply)));
}

void HandleVerifyDID(const ServiceState& state, https::Request& req, https::Response& res) {
  std::string url(req.Query("url"));
  bool audit_flag = false;
  if (url.empty() && req.method == "POST") {
    if (const auto body = ReadJsonBody(req)) {
      if (const auto request = DecodeJsonBody<VerifyDIDRequest>(*body)) {
        url = request->url;
        audit_flag = request->audit;
      }
    }
  }
  if (url.empty()) {
    JsonErr(res, "Missing url parameter", 400);
    return;
  }
  const AddressPolicy policy = AddressPolicy::FromEnvironment();
  if (auto valid = ValidatePublicURL(url, policy); !valid) {
    JsonErr(res, text::Sprintf("URL validation failed: %v", valid.error()), 400);
    return;
  }

  const std::string doc_url = DocumentURL(url);
  Reply reply{
      {"did", json::Value()},
      {"did_domain_mismatch", json::Value::Bool(false)},
      {"verified", json::Value::Bool(false)},
      {"reason", json::Value::String("service_error")},
      {"domain", json::Value::String(Domain(url))},
      {"did_url", json::Value::String(doc_url)},
  };
  auto answer = [&res, &reply](std::string_view reason) {
    if (!reason.empty()) {
      reply["reason"] = json::Value::String(std::string(reason));
    }
    JsonResp(res, ReplyValue(std::move(reply)));
  };

  verifier::VerifyOptions options = MakeVerifyOptions(LoadVerifySettings(state.home), AuditRequested(req, audit_flag),
                                                      (state.home / config::kDocumentFileName).native());
  // The sidecar names the signer's DID, which the verifier resolves: that fetch obeys the same rule.
  options.allow_address = policy.Check();
  // The two fetches here and all the verifier's network work share the verification's one deadline.
  const verifier::Context ctx = verifier::StartContext(options);

  // The document is fetched once; the bytes verified are the bytes parsed.
  auto fetched = Fetch(doc_url, policy, ctx);
  if (!fetched || fetched->status != 200 || fetched->truncated) {
    answer("no_did_doc");
    return;
  }
  auto doc = didcore::ParseDIDDocument(fetched->body);
  if (!doc) {
    answer("no_did_doc");
    return;
  }
  reply["did"] = json::Value::String(doc->id);
  if (!ServedUnderItsOwnDID(doc->id, doc_url)) {
    reply["did_domain_mismatch"] = json::Value::Bool(true);
    answer("verification_failed");
    return;
  }

  auto sidecar = Fetch(doc_url + ".vrfy", policy, ctx);
  if (!sidecar || sidecar->status != 200) {
    answer("no_vrfy");
    return;
  }

  // The bytes fetched once are both what the sidecar is checked over and the document the verifier uses: a
  // second fetch could be answered with another document.
  auto hash = crypto::Sha256(fetched->body);
  if (!hash) {
    answer("");
    return;
  }
  // They are also the signer's published document and sidecar that DNS vouching would fetch.
  const verifier::PublishedDocument published{.document = fetched->body, .sidecar = sidecar->body};
  options.published = &published;
  const verifier::Verification v =
      verifier::VerifyHashedAgainst(ctx, crypto::HexLower(*hash), sidecar->body, *doc, options);
  // A DID document is vouched for only by its own DID: a sidecar another identity made over the same bytes
  // says that identity signed them, not that the document is its subject's.
  if (!v.result.signer_did.empty() && v.result.signer_did != doc->id) {
    reply["error"] = json::Value::String(
        text::Sprintf("Verification failed: the sidecar is signed by %s, not by %s, the DID of the document",
                      v.result.signer_did, doc->id));
    answer("verification_failed");
    return;
  }
  if (!v.ok() || !v.result.signature_valid) {
    answer("verification_failed");
    return;
  }
  reply["verified"] = json::Value::Bool(true);
  ApplyVerdict(reply, v.result);
  reply["details"] = Details(v.result);
  answer("ok");
}

}  // namespace quorvane::service
