// Whether the signing key is published in the signer's DID document.
#include "internal/crypto/did_keys.h"
#include "internal/didcore/resolve.h"
#include "internal/signer/signer.h"

namespace quorvane::signer {
namespace {

constexpr std::string_view kPublishAdvice = "Ensure the DID document is updated and deployed.";

}  // namespace

errors::Result<didcore::DIDDocument> Signer::VerifyDIDPublished() const {
  const std::filesystem::path local = config::QuorvaneDir() / "did.json";
  auto resolved = didcore::ResolveDID(did(), local.native(), nullptr);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  auto published = crypto::ExtractEd25519PublicKey(resolved->document, key_id());
  if (!published) {
    return errors::Failf("key '%s' not found in published DID document for %s.\n%s", key_id(), did(),
                         kPublishAdvice);
  }
  // A method of the right id is not enough: when it holds another key, every verifier rejects what this
  // profile signs.
  if (*published != private_key_.PublicKey()) {
    return errors::Failf("key '%s' in the published DID document for %s is not this profile's signing key.\n%s",
                         key_id(), did(), kPublishAdvice);
  }
  return std::move(resolved->document);
}

}  // namespace quorvane::signer
