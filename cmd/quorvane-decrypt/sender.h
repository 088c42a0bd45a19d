// Who sent a decrypted document. The description (`.meta`) travels beside the encrypted file unsigned and
// unsealed, so its sender is only what the file claims; a restored signature names its own signer, which is
// compared with that claim (the signature itself is checked by a verification, not here).
#pragma once

#include <string>

#include "internal/encryptor/records.h"

namespace quorvane::decrypt {

// The note after a sender that comes from a description.
inline constexpr std::string_view kClaimedNote = " (claimed by the .meta, not authenticated)";

enum class SignerMatch {
  kNoSignature,  // no sidecar was restored
  kMatches,      // the sidecar's signer DID is the claimed sender
  kDiffers,      // it is another DID, or the description names no sender
  kUnreadable,   // the restored sidecar cannot be read back
};

struct SenderCheck {
  bool has_meta = false;
  std::string claimed;  // the description's sender; may be empty
  std::string signer;   // the restored sidecar's DID; empty without one
  SignerMatch match = SignerMatch::kNoSignature;
};

// CheckSender compares the claimed sender with the signer of the restored sidecar, when there is one.
SenderCheck CheckSender(const encryptor::DecryptResult& result);

// ClaimedSender is the claimed sender for display: the DID, or "(none named)".
std::string ClaimedSender(const SenderCheck& check);

// MatchText says how the signer relates to the claim: "matches the claimed sender", "does not match the
// claimed sender", "signature unreadable"; empty without a signature.
std::string MatchText(const SenderCheck& check);

}  // namespace quorvane::decrypt
