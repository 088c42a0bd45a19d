// Building and signing a sidecar.
#include "internal/crypto/canonical.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::vrfy {

// Copies the members by value, the whole payload proof included, so doc.version and doc.proof must
// have their final values before Create calls this; a change to either afterwards no longer
// matches the manifest signatures.
Manifest ManifestOf(const VrfyDocument& doc) {
  return Manifest{
      .version = doc.version, .type = doc.type, .did = doc.did, .payload = doc.payload, .proof = doc.proof};
}

errors::Result<VrfyDocument> Create(const CreateOptions& options) {
  VrfyDocument doc;
  doc.type = std::string(kDocumentType);
  doc.did = options.did;
  doc.payload = Payload{.did = options.did,
                        .document_hash = options.document_hash,
                        .hash_algorithm = std::string(kHashAlgorithm),
                        .timestamp = options.timestamp,
                        .file_name = options.file_name,
                        .file_size = options.file_size,
                        .mime_type = options.mime_type,
                        .reason = options.reason,
                        .location = options.location,
                        .source_email = options.source_email,
                        .subject = options.subject,
                        .to_recipients = options.to_recipients,
                        .cc_recipients = options.cc_recipients};
  // A missing key stops the work before anything is signed and is reported under the payload step,
  // the first one that needs it.
  if (!options.private_key) {
    return errors::FailWrap(errors::New("no Ed25519 private key given"), "failed to sign payload");
  }
  const crypto::Ed25519PrivateKey& key = *options.private_key;
  const std::string method = options.did + "#" + options.key_id;

  // The payload is signed first because its finished proof is itself part of the manifest signed
  // below.
  auto payload_sig = crypto::SignJSON(doc.payload, key);
  if (!payload_sig) {
    return errors::FailWrap(std::move(payload_sig.error()), "failed to sign payload");
  }
  doc.proof = Proof{.type = std::string(kProofTypeEd25519),
                    .created = options.timestamp,
                    .verification_method = method,
                    .proof_purpose = std::string(kPurposeAssertion),
                    .proof_value = std::move(*payload_sig)};

  // An id without a key, or a key without an id, is no error: the result is a plain "2.0" sidecar
  // with no PQ proof.
  const bool with_pq = !options.pq_private_key.empty() && !options.pq_key_id.empty();
  // The version is signed too, so it must be set before ManifestOf runs. Changing "3.0" to "2.0"
  // later breaks both manifest proofs.
  doc.version = std::string(with_pq ? kVersionPQ : kVersion);

  // Both manifest proofs sign this one value, so neither covers the other and each can be checked
  // alone.
  const Manifest manifest = ManifestOf(doc);
  auto manifest_sig = crypto::SignJSON(manifest, key);
  if (!manifest_sig) {
    return errors::FailWrap(std::move(manifest_sig.error()), "failed to sign manifest");
  }
  doc.manifest_proof = Proof{.type = std::string(kProofTypeEd25519),
                             .created = options.timestamp,
                             .verification_method = method,
                             .proof_purpose = std::string(kPurposeAuthentication),
                             .proof_value = std::move(*manifest_sig)};

  if (with_pq) {
    // A failure here gives up the whole document, since its signed version already says "3.0" and
    // promises this proof.
    auto pq_sig = crypto::SignJSONPQ(manifest, options.pq_private_key);
    if (!pq_sig) {
      return errors::FailWrap(std::move(pq_sig.error()), "failed to create PQ manifest proof");
    }
    doc.pq_manifest_proof = Proof{.type = std::string(kProofTypeMLDSA),
                                  .created = options.timestamp,
                                  .verification_method = options.did + "#" + options.pq_key_id,
                                  .proof_purpose = std::string(kPurposeAuthentication),
                                  .proof_value = std::move(*pq_sig)};
  }
  return doc;
}

}  // namespace quorvane::vrfy
