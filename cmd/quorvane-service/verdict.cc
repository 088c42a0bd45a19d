#include "cmd/quorvane-service/verdict.h"

#include "cmd/quorvane-service/email.h"
#include "internal/didcore/web_host.h"
#include "platform/json/binding.h"
#include "platform/text/format.h"

namespace quorvane::service {

namespace {

// DocumentOrigin is what the explanation adds when the signer's DID document did not come from the network:
// a verdict drawn from this machine's own copy or an old snapshot must not read like one from the web.
std::string DocumentOrigin(const verifier::Result& result) {
  if (result.did_from_local) {
    return " The signer's DID document could not be fetched online; it was taken from the local copy "
           "(did.json in this Quorvane home), which may differ from the published one.";
  }
  if (result.did_from_cache) {
    return text::Sprintf(" The signer's DID document could not be fetched online; it was taken from a cached "
                         "copy (%s).",
                         result.did_cache_age);
  }
  return "";
}

}  // namespace

void ApplyVerdict(Reply& reply, const verifier::Result& result) {
  const verifier::VerdictSummary v = result.Verdict();
  reply["authenticity"] = json::Value::String(result.authenticity.state);
  reply["binding"] = json::Value::String(result.authenticity.binding);
  reply["trust"] = json::Value::String(result.trust.state);
  reply["badge"] = json::Value::String(v.badge);
  reply["colour"] = json::Value::String(v.colour);
  reply["headline"] = json::Value::String(v.headline);
  reply["explanation"] = json::Value::String(v.explanation + DocumentOrigin(result));
  if (!v.remediation.empty()) {
    reply["remediation"] = json::Value::String(v.remediation);
  }
  if (result.trust.state == verifier::kTrusted) {
    reply["trust_anchor"] = json::Value::String(result.trust.anchor_name);
    reply["trust_path_type"] = json::Value::String(result.trust.path_type);
  }
  if (!result.timestamp_audit.empty()) {
    reply["timestamp_audit"] = json::Encode(result.timestamp_audit);
    reply["timestamp_audited"] = json::Value::Bool(result.timestamp_audited);
    if (result.timestamp_audit_unavailable) {
      reply["timestamp_audit_unavailable"] = json::Value::Bool(true);
    }
  }
}

bool CheckDIDDomainMismatch(std::string_view did, std::string_view email) {
  if (did.empty() || email.empty() || did.find(":user:") != std::string_view::npos) {
    return false;
  }
  const std::string host = didcore::WebHost(did);
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos) {
    return false;
  }
  return !EqualFold(host, email.substr(at + 1));
}

json::Value ReplyValue(Reply reply) {
  // The values move into the reply (a file name sent back may be as large as the body it came in).
  json::Value::Object members;
  members.reserve(reply.size());
  for (auto& [key, value] : reply) {
    members.emplace_back(key, std::move(value));
  }
  return json::Value::MakeObject(std::move(members));
}

}  // namespace quorvane::service
