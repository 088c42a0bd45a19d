// Whether the signing key is published in the signer's DID document.
#include "internal/crypto/did_keys.h"
#include "internal/didcore/resolve.h"
#include "internal/signer/signer.h"
#include "platform/text/format.h"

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
  // Only the document at the published address tells what verifiers find there. The fall-backs answer when
  // the site is down: the local copy may hold keys never deployed, a snapshot what was published once.
  if (resolved->source == didcore::kSourceLocal || resolved->source == didcore::kSourceCache) {
    const std::string answered =
        resolved->source == didcore::kSourceLocal
            ? text::Sprintf("the local copy %s", local)
            : text::Sprintf("a cached copy (%s)", resolved->resolution.cache_age_text);
    return errors::FailLinesf("DID document for %s could not be fetched from %s: %s\nOnly %s answered. %s",
                              errors::EscapedLine(did()), errors::EscapedLine(didcore::DIDToURL(did()).value_or(did())),
                              errors::EscapedLine(resolved->resolution.fetch_error), errors::EscapedLine(answered),
                              kPublishAdvice);
  }
  auto published = crypto::ExtractEd25519PublicKey(resolved->document, key_id());
  if (!published) {
    return errors::FailLinesf("key '%s' not found in published DID document for %s.\n%s",
                              errors::EscapedLine(key_id()), errors::EscapedLine(did()), kPublishAdvice);
  }
  // A method of the right id is not enough: when it holds another key, every verifier rejects what this
  // profile signs.
  if (*published != private_key_.PublicKey()) {
    return errors::FailLinesf("key '%s' in the published DID document for %s is not this profile's signing key.\n%s",
                              errors::EscapedLine(key_id()), errors::EscapedLine(did()), kPublishAdvice);
  }
  return std::move(resolved->document);
}

}  // namespace quorvane::signer
