#include "internal/verifier/failure_reason.h"

namespace quorvane::verifier {

std::string_view FailureReason(const Verification& v) {
  const Result& r = v.result;
  if (v.ok() && r.signature_valid) {
    return {};
  }
  if (v.error && errors::Find<UnknownKey>(*v.error) != nullptr) {
    return kReasonUnknownKey;
  }
  if (!v.ok()) {
    return kReasonFailed;
  }
  if (!r.document_integrity) {
    return kReasonDocumentChanged;
  }
  if (r.from_history && !r.timestamp_verified) {
    return kReasonRetiredWithoutTrustedTime;
  }
  if (r.did_resolved && !r.manifest_integrity) {
    // The document holds the key id, but not the key that made these proofs (or they were changed).
    return kReasonSignatureInvalid;
  }
  return r.did_resolved ? kReasonSignatureInvalid : kReasonFailed;
}

}  // namespace quorvane::verifier
