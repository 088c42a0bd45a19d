/*
 * Checks a sidecar already on disk from the outside: it parses the file, recomputes what the
 * document itself can show, and verifies the proofs with keys taken from the test profile rather
 * than from the sidecar. The first mismatch ends the check with its own error text, so a failing
 * test shows which step broke.
 */
#include "internal/signer/sidecar_check.h"

#include "internal/crypto/canonical.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/verify.h"
#include "internal/didcore/document.h"
#include "internal/multibase/multibase.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/format.h"

namespace quorvane::signer::testutil {

errors::Status VerifySidecar(const std::filesystem::path& document, const std::filesystem::path& sidecar,
                             const test::ProfileKeys& profile, const timestamp::DIDResolver& resolver) {
  auto doc = vrfy::Parse(sidecar);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  auto hash = crypto::HashFile(document);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  if (doc->payload.document_hash != *hash) {
    return errors::Fail("document hash differs");
  }
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup yields the largest uintmax_t, which no
  // non-negative recorded size equals, so it is reported as a difference too.
  if (static_cast<std::uintmax_t>(doc->payload.file_size) != std::filesystem::file_size(document, ec)) {
    return errors::Fail("file size differs");
  }
  auto published = didcore::ParseDIDDocument(test::DocumentText(profile.wanted.did, {profile}));
  if (!published) {
    return std::unexpected(published.error());
  }
  const auto& methods = *published->verification_method;
  auto key = multibase::DecodeKey(multibase::Kind::kEd25519, methods.front().public_key_multibase);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto payload = crypto::CanonicalizeJSON(doc->payload);
  // The proofs cover canonical bytes, so both inputs are rebuilt from the parsed document rather
  // than cut from the file's text.
  auto manifest = crypto::CanonicalizeJSON(vrfy::ManifestOf(*doc));
  if (!payload || !manifest) {
    return errors::Fail("canonical form failed");
  }
  if (!crypto::VerifyEd25519(*payload, doc->proof.proof_value, *key)) {
    return errors::Fail("payload proof does not verify");
  }
  if (!crypto::VerifyEd25519(*manifest, doc->manifest_proof.proof_value, *key)) {
    return errors::Fail("manifest proof does not verify");
  }
  if (doc->pq_manifest_proof &&
      !crypto::VerifyMLDSA44(*manifest, doc->pq_manifest_proof->proof_value, profile.pq_public_key)) {
    return errors::Fail("ML-DSA-44 manifest proof does not verify");
  }
  for (std::size_t i = 0; i < doc->timestamp_proofs.size(); ++i) {
    // A token is checked against the manifest proof's value, which ties its time to this very
    // signature.
    auto checked = timestamp::VerifyTimestamp(doc->timestamp_proofs[i], doc->manifest_proof.proof_value, resolver);
    if (!checked) {
      return errors::FailWrap(std::move(checked.error()), text::Sprintf("token %d", i));
    }
  }
  return {};
}

}  // namespace quorvane::signer::testutil
