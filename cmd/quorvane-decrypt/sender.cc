/*
 * Fills a SenderCheck in two separate steps, the description first and the restored sidecar
 * second, and words the outcome for display.
 */
#include "cmd/quorvane-decrypt/sender.h"

#include "internal/vrfy/vrfy.h"

namespace quorvane::decrypt {

SenderCheck CheckSender(const encryptor::DecryptResult& result) {
  SenderCheck check;
  if (result.meta) {
    check.has_meta = true;
    check.claimed = result.meta->sender;
  }
  if (result.vrfy_path.empty()) {
    return check;
  }
  auto sidecar = vrfy::Parse(result.vrfy_path);
  // A sidecar that parses but names no DID counts as unreadable too, so an empty signer is not
  // compared.
  if (!sidecar || sidecar->did.empty()) {
    check.match = SignerMatch::kUnreadable;
    return check;
  }
  check.signer = sidecar->did;
  // With no claim there is nothing to match, so a readable signer gives kDiffers.
  check.match = !check.claimed.empty() && check.claimed == check.signer ? SignerMatch::kMatches : SignerMatch::kDiffers;
  return check;
}

std::string ClaimedSender(const SenderCheck& check) { return check.claimed.empty() ? "(none named)" : check.claimed; }

std::string MatchText(const SenderCheck& check) {
  switch (check.match) {
    case SignerMatch::kMatches:
      return "matches the claimed sender";
    case SignerMatch::kDiffers:
      return "does not match the claimed sender";
    case SignerMatch::kUnreadable:
      return "signature unreadable";
    case SignerMatch::kNoSignature:
      break;
  }
  return "";
}

}  // namespace quorvane::decrypt
