// POST /verify-email: the sender and the signer's domain are checked first, then the sidecar (as sent)
// against the signer's resolved DID document, then the signed headers against the displayed ones.
#include <optional>
#include <string>

#include "cmd/quorvane-service/api.h"
#include "cmd/quorvane-service/email.h"
#include "cmd/quorvane-service/headers.h"
#include "cmd/quorvane-service/json_body.h"
#include "cmd/quorvane-service/later_routes.h"
#include "cmd/quorvane-service/verdict.h"
#include "cmd/quorvane-service/verify_email.h"
#include "cmd/quorvane-service/verify_settings.h"
#include "internal/config/key_folder.h"
#include "internal/didcore/resolve.h"
#include "internal/verifier/verifier.h"
#include "platform/text/format.h"

namespace quorvane::service {
namespace {

// Subject, To and Cc are optional so that a header left out can be told from one sent empty. For
// email_from an empty string already means there is no sender to compare.
struct VerifyEmailRequest {
  json::Value signature;
  std::string email_from;
  std::string email_body;  // accepted, not used
  bool audit = false;
  std::optional<std::string> email_subject;
  std::optional<std::string> email_to;
  std::optional<std::string> email_cc;
  static constexpr auto JsonFields() {
    using R = VerifyEmailRequest;
    return std::tuple{json::Field("signature", &R::signature),
                      json::Field("email_from", &R::email_from),
                      json::Field("email_body", &R::email_body),
                      json::Field("audit", &R::audit),
                      json::Field("email_subject", &R::email_subject),
                      json::Field("email_to", &R::email_to),
                      json::Field("email_cc", &R::email_cc)};
  }
};

// An empty list gives a default json::Value, as metadata does without a payload, and not an empty
// array.
json::Value Names(const std::vector<std::string>& names) {
  if (names.empty()) {
    return json::Value();
  }
  json::Value::Array items;
  for (const std::string& n : names) {
    items.push_back(json::Value::String(n));
  }
  return json::Value::MakeArray(std::move(items));
}

}  // namespace

std::optional<EmailRequestCheck> CheckEmailRequest(const JsonBody& body) {
  const auto request = DecodeJsonBody<VerifyEmailRequest>(body);
  // A signature of any type but object or null makes the whole request invalid. Null passes here
  // and is left to the payload lookup.
  if (!request || !(request->signature.is_object() || request->signature.is_null())) {
    return std::nullopt;
  }
  const json::Value* payload = SidecarPayload(request->signature);
  const std::string source_email(payload != nullptr ? payload->StringAt("sourceEmail") : std::string_view());
  EmailRequestCheck check;
  check.did = payload != nullptr ? payload->StringAt("did") : std::string_view();
  check.audit = request->audit;
  // Spoofing is claimed only when both addresses are present. With either one empty, spoofed stays
  // false and a request that names a DID goes on to the signature check.
  check.spoofed = !request->email_from.empty() && !source_email.empty() &&
                  !EqualFold(NormalizeEmail(request->email_from), NormalizeEmail(source_email));
  HeaderComparison headers = CompareSignedHeaders(
      payload, {request->email_from, request->email_subject, request->email_to, request->email_cc});
  // "verified" starts as false and only the last branch of HandleVerifyEmail sets it to true, so
  // every earlier answer reads as unverified.
  check.reply = Reply{
      {"verified", json::Value::Bool(false)},
      {"spoofing_detected", json::Value::Bool(check.spoofed)},
      {"did_domain_mismatch", json::Value::Bool(CheckDIDDomainMismatch(check.did, source_email))},
      {"metadata", payload != nullptr ? *payload : json::Value()},
      {"header_mismatches", HeaderMismatchesValue(headers.mismatches)},
      {"compared_headers", Names(headers.compared)},
  };
  // Moved only after the reply has been built from the list; the handler needs it again for
  // ApplyHeaderMismatch.
  check.mismatches = std::move(headers.mismatches);
  return check;
}

// Only an unreadable request gets a 400. From then on each path completes the one reply that
// CheckEmailRequest began, and a failure to resolve or verify is told in its "error" member,
// beside the sender and header findings already there.
void HandleVerifyEmail(const ServiceState& state, https::Request& req, https::Response& res) {
  const auto body = ReadJsonBody(req);
  auto check = body ? CheckEmailRequest(*body) : std::nullopt;
  if (!check) {
    JsonErr(res, "Invalid JSON", 400);
    return;
  }
  Reply& reply = check->reply;
  const std::string& did = check->did;
  // Moves the reply out, so it may run once per request and nothing may be added to the reply
  // afterwards.
  auto answer = [&res, &reply] { JsonResp(res, ReplyValue(std::move(reply))); };
  // A sender who is not the signer gets no verdict at all: the signature would only lend them credit.
  if (check->Settled()) {
    answer();
    return;
  }

  const verifier::VerifyOptions options =
      MakeVerifyOptions(LoadVerifySettings(state.home), AuditRequested(req, check->audit), "");
  // The resolution of the signer's DID is the first network step of the verification and shares its deadline.
  const verifier::Context ctx = verifier::StartContext(options);
  didcore::ResolveOptions ro;
  // Lets the resolver use this home's own DID document, which the explanation must then admit; see
  // RecordDocumentOrigin below.
  ro.local_path = (state.home / config::kDocumentFileName).native();
  ro.fetch.timeout = verifier::TimeLeft(ctx, didcore::kResolveTimeout);
  auto resolved = didcore::ResolveDID(did, ro);
  if (!resolved) {
    reply["error"] = json::Value::String(text::Sprintf("DID resolution failed: %v", resolved.error()));
    answer();
    return;
  }
  // The sidecar is taken from the body's own text, not written again from the parsed signature, so
  // the body has to live until this call.
  verifier::Verification v =
      verifier::VerifyManifestBytes(ctx, SidecarText(*body), resolved->document, "", options);
  // Has to come before ApplyVerdict, which reads the origin flags from the result to word the
  // explanation.
  verifier::RecordDocumentOrigin(v.result, *resolved);
  if (!v.ok()) {
    reply["error"] = json::Value::String(text::Sprintf("Verification failed: %v", *v.error));
  } else if (!v.result.signature_valid) {
    reply["error"] = json::Value::String(text::Sprintf("Signature invalid: %s", v.result.error));
  } else {
    // A valid signature is enough for "verified"; trust is reported apart from it, so a signer
    // with the badge "unlisted" still gets true here.
    reply["verified"] = json::Value::Bool(true);
    ApplyVerdict(reply, v.result);
    // Has to follow ApplyVerdict, which would overwrite any verdict key set before it.
    ApplyHeaderMismatch(reply, check->mismatches);
  }
  answer();
}

}  // namespace quorvane::service
