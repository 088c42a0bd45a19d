// The short fingerprint of a public key that the administrator compares with the member.
#include "internal/crypto/sha256.h"
#include "internal/multibase/multibase.h"
#include "internal/sharedprofile/sharedprofile.h"

namespace quorvane::sharedprofile {

std::string Fingerprint(std::string_view public_multibase) {
  for (multibase::Kind kind : {multibase::Kind::kX25519, multibase::Kind::kEd25519, multibase::Kind::kMLDSA44}) {
    auto raw = multibase::DecodeKey(kind, public_multibase);
    if (!raw) {
      continue;
    }
    auto digest = crypto::Sha256(*raw);
    if (!digest) {
      return "?";
    }
    const std::string hex = crypto::HexLower(std::span(digest->data(), 8));
    return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " + hex.substr(12, 4);
  }
  return "?";
}

}  // namespace quorvane::sharedprofile
