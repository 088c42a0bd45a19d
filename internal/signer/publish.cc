// Whether the signing key is published in the signer's DID document.
#include "internal/crypto/did_keys.h"
#include "internal/didcore/resolve.h"
#include "internal/signer/signer.h"

namespace quorvane::signer {

errors::Result<didcore::DIDDocument> Signer::VerifyDIDPublished() const {
  const std::filesystem::path local = config::QuorvaneDir() / "did.json";
  auto resolved = didcore::ResolveDID(did(), local.native(), nullptr);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (!crypto::ExtractEd25519PublicKey(resolved->document, key_id())) {
    return errors::Failf(
        "key '%s' not found in published DID document for %s.\nEnsure the DID document is updated and deployed.",
        key_id(), did());
  }
  return std::move(resolved->document);
}

}  // namespace quorvane::signer
