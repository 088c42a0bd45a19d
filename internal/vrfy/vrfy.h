// The .vrfy sidecar: the detached signature of one document, a JSON file named after it with ".vrfy" added.
//
// `proof` is an Ed25519 signature over the canonical JSON of the payload; `manifestProof` (Ed25519) and the
// optional `pqManifestProof` (ML-DSA-44) sign the manifest: version, type, DID, payload and the complete
// payload proof. Nothing signs `_notice`, the manifest proofs or the timestamp tokens (each token binds itself
// through its message imprint over the manifestProof signature text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "platform/errors/errors.h"
#include "platform/files/atomic_file.h"
#include "platform/json/binding.h"

namespace quorvane::vrfy {

inline constexpr std::string_view kVersion = "2.0";    // Ed25519 proofs only
inline constexpr std::string_view kVersionPQ = "3.0";  // also an ML-DSA-44 manifest proof
inline constexpr std::string_view kDocumentType = "VerifiableDocumentSignature";
inline constexpr std::string_view kHashAlgorithm = "SHA-256";
inline constexpr std::string_view kProofTypeEd25519 = "Ed25519Signature2020";
inline constexpr std::string_view kProofTypeMLDSA = "MLDSASignature2024";
inline constexpr std::string_view kPurposeAssertion = "assertionMethod";
inline constexpr std::string_view kPurposeAuthentication = "authentication";
inline constexpr std::string_view kSidecarSuffix = ".vrfy";  // added to the document's name

// What is signed about the document.
struct Payload {
  std::string did;
  std::string document_hash;  // SHA-256, 64 lower-case hex digits
  std::string hash_algorithm;
  std::string timestamp;  // signing time, RFC 3339 UTC
  std::string file_name;
  std::int64_t file_size = 0;
  std::string mime_type;
  std::string reason;
  std::string location;
  std::string source_email;
  std::string subject;
  std::string to_recipients;
  std::string cc_recipients;
  std::string bcc_recipients;  // read, never written by this system

  static constexpr auto JsonFields() {
    using P = Payload;
    return std::tuple{json::Field("did", &P::did),
                      json::Field("documentHash", &P::document_hash),
                      json::Field("hashAlgorithm", &P::hash_algorithm),
                      json::Field("timestamp", &P::timestamp),
                      json::Field("fileName", &P::file_name),
                      json::Field("fileSize", &P::file_size),
                      json::Field("mimeType", &P::mime_type),
                      json::Field("reason", &P::reason, json::kOmitEmpty),
                      json::Field("location", &P::location, json::kOmitEmpty),
                      json::Field("sourceEmail", &P::source_email, json::kOmitEmpty),
                      json::Field("subject", &P::subject, json::kOmitEmpty),
                      json::Field("toRecipients", &P::to_recipients, json::kOmitEmpty),
                      json::Field("ccRecipients", &P::cc_recipients, json::kOmitEmpty),
                      json::Field("bccRecipients", &P::bcc_recipients, json::kOmitEmpty)};
  }
  friend bool operator==(const Payload&, const Payload&) = default;
};

struct Proof {
  std::string type;
  std::string created;
  std::string verification_method;  // DID#key-id
  std::string proof_purpose;
  std::string proof_value;  // standard base64

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("type", &Proof::type), json::Field("created", &Proof::created),
                      json::Field("verificationMethod", &Proof::verification_method),
                      json::Field("proofPurpose", &Proof::proof_purpose),
                      json::Field("proofValue", &Proof::proof_value)};
  }
  friend bool operator==(const Proof&, const Proof&) = default;
};

// A trusted timestamp token; obtained and checked elsewhere, only carried here.
struct TimestampProof {
  std::string type;
  std::string time;
  std::string nonce;
  std::string message_imprint;
  std::string hash_algorithm;
  std::string verification_method;
  std::string proof_purpose;
  std::string proof_value;

  static constexpr auto JsonFields() {
    using T = TimestampProof;
    return std::tuple{json::Field("type", &T::type),
                      json::Field("time", &T::time),
                      json::Field("nonce", &T::nonce),
                      json::Field("messageImprint", &T::message_imprint),
                      json::Field("hashAlgorithm", &T::hash_algorithm),
                      json::Field("verificationMethod", &T::verification_method),
                      json::Field("proofPurpose", &T::proof_purpose),
                      json::Field("proofValue", &T::proof_value)};
  }
  friend bool operator==(const TimestampProof&, const TimestampProof&) = default;
};

struct VrfyDocument {
  std::vector<std::string> notice;  // informational, never signed
  std::string version;
  std::string type;
  std::string did;
  Payload payload;
  Proof proof;
  Proof manifest_proof;
  std::optional<Proof> pq_manifest_proof;
  std::vector<TimestampProof> timestamp_proofs;

  static constexpr auto JsonFields() {
    using V = VrfyDocument;
    return std::tuple{json::Field("_notice", &V::notice, json::kOmitEmpty),
                      json::Field("version", &V::version),
                      json::Field("type", &V::type),
                      json::Field("did", &V::did),
                      json::Field("payload", &V::payload),
                      json::Field("proof", &V::proof),
                      json::Field("manifestProof", &V::manifest_proof),
                      json::Field("pqManifestProof", &V::pq_manifest_proof, json::kOmitEmpty),
                      json::Field("timestampProofs", &V::timestamp_proofs, json::kOmitEmpty)};
  }
  friend bool operator==(const VrfyDocument&, const VrfyDocument&) = default;
};

// Manifest is what the manifest proofs sign, exactly these five members.
struct Manifest {
  std::string version;
  std::string type;
  std::string did;
  Payload payload;
  Proof proof;

  static constexpr auto JsonFields() {
    using M = Manifest;
    return std::tuple{json::Field("version", &M::version), json::Field("type", &M::type),
                      json::Field("did", &M::did), json::Field("payload", &M::payload),
                      json::Field("proof", &M::proof)};
  }
};

// ManifestOf rebuilds the signed manifest from a sidecar, so a verifier checks the same bytes that Create
// signed.
Manifest ManifestOf(const VrfyDocument& doc);

struct CreateOptions {
  std::string did;
  std::string key_id;                                 // Ed25519 key id
  std::optional<crypto::Ed25519PrivateKey> private_key;  // required
  std::string document_hash;
  std::string file_name;
  std::int64_t file_size = 0;
  std::string mime_type;
  std::string timestamp;
  std::string reason;
  std::string location;
  std::string source_email;
  std::string subject;
  std::string to_recipients;
  std::string cc_recipients;
  std::string pq_key_id;
  std::span<const std::uint8_t> pq_private_key;  // ML-DSA-44 packed form, empty for none; held by the caller
};

// Create builds a signed sidecar without notice and timestamp tokens: version "3.0" with a PQ manifest proof
// when both the PQ key id and key are given, else "2.0". Failures: "failed to sign payload", "failed to sign
// manifest", "failed to create PQ manifest proof", each with the cause.
errors::Result<VrfyDocument> Create(const CreateOptions& options);

// DefaultNotice is the block Write puts into a sidecar that has no notice of its own.
const std::vector<std::string>& DefaultNotice();

// Marshal gives the file's bytes: the document (the default notice when it has none) indented by two blanks,
// "<", ">" and "&" unescaped, with a final line feed.
std::string Marshal(const VrfyDocument& doc);

// SidecarPath is where a document's sidecar stands: the document's path with kSidecarSuffix added.
std::filesystem::path SidecarPath(const std::filesystem::path& document);

// Write replaces the file at `path` whole with Marshal's bytes, through a temporary file and a rename, so a
// failure never leaves a truncated sidecar in place of a good one. The file gets 0666 less the umask, as a
// plain create would. Failure: "failed to create .vrfy file" with the cause.
errors::Status Write(const VrfyDocument& doc, const std::filesystem::path& path);

// Stage is Write for many sidecars at once: the sidecar waits in `batch`, its content written to its temporary
// file, until CommitStaged puts the batch in place with one flush for all (files::AtomicFileBatch), and gives
// each sidecar's path with what became of it. Stage may be called from several threads at once. Failures of
// both as Write's.
errors::Status Stage(const VrfyDocument& doc, const std::filesystem::path& path, files::AtomicFileBatch& batch);
std::vector<files::AtomicFileBatch::Committed> CommitStaged(files::AtomicFileBatch& batch);

// ParseBytes reads a sidecar: lines whose first non-blank characters are "//" are dropped first, unknown keys
// are ignored, and a legacy single top-level `timestampProof` becomes the list when there is no
// `timestampProofs`. Nothing is checked beyond the shape. Failure: "failed to parse .vrfy JSON" with the cause.
errors::Result<VrfyDocument> ParseBytes(std::string_view bytes);

// Parse reads the file and continues as ParseBytes; "failed to read .vrfy file" when it cannot be read.
errors::Result<VrfyDocument> Parse(const std::filesystem::path& path);

// StripCommentLines drops the lines whose first characters after blanks and tabs are "//".
std::string StripCommentLines(std::string_view text);

}  // namespace quorvane::vrfy
