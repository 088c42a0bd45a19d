// Why a verification did not verify, as one word a caller can act on: a document changed since it was
// signed, a signature whose key was retired and that has no trusted time to show it was made before, a key
// the signer's document does not hold, proofs that do not check, or another failure (its error says which).
#pragma once

#include <string_view>

#include "internal/verifier/verifier.h"

namespace quorvane::verifier {

inline constexpr std::string_view kReasonDocumentChanged = "document_changed";
inline constexpr std::string_view kReasonRetiredWithoutTrustedTime = "key_retired_without_trusted_time";
inline constexpr std::string_view kReasonUnknownKey = "unknown_key";
inline constexpr std::string_view kReasonSignatureInvalid = "signature_invalid";
inline constexpr std::string_view kReasonFailed = "verification_failed";

// UnknownKey is the detail of a verification whose signing key the signer's DID document does not hold.
struct UnknownKey {};

// FailureReason gives the reason of a verification that did not verify; empty for one that did.
std::string_view FailureReason(const Verification& v);

}  // namespace quorvane::verifier
