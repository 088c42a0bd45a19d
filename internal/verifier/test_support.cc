/*
 * Builds the signers, signed sidecars and timestamp tokens that tests feed to verification.
 * NewSigner makes keys and a DID document publishing their public halves, Sign turns that signer
 * and some bytes into a sidecar, and Token stamps the sidecar's manifest signature. Rotate
 * replaces the document and the private key together, so the two keep matching. Resign changes the
 * signature that tokens cover, so it has to run before Token. Failures are reported as gtest
 * failures in the calling test.
 */
#include "internal/verifier/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "internal/crypto/canonical.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/keys.h"
#include "internal/multibase/multibase.h"
#include "internal/timestamp/exchange.h"

namespace quorvane::verifier::testing {
namespace {

std::string EncryptKeyText() {
  // The random bytes are encoded directly as the public key and no private half exists, so nothing
  // can be decrypted with it; it only fills the document's encryption slot.
  std::array<std::uint8_t, 32> raw{};
  EXPECT_TRUE(crypto::RandomBytes(raw).has_value());
  return multibase::EncodeKey(multibase::Kind::kX25519, raw);
}

crypto::Ed25519PrivateKey NewKey() {
  auto key = crypto::Ed25519PrivateKey::Generate();
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

std::string PublicText(const crypto::Ed25519PrivateKey& key) {
  return multibase::EncodeKey(multibase::Kind::kEd25519, key.PublicKey().bytes);
}

}  // namespace

Signer NewSigner(std::string did, bool with_pq, std::string_view created) {
  Signer s{.did = std::move(did), .key = NewKey()};
  didcore::DIDDocumentOptions o;
  o.did = s.did;
  o.public_key_multibase = PublicText(s.key);
  o.encrypt_key_multibase = EncryptKeyText();
  o.created = std::string(created);
  if (with_pq) {
    auto pair = mldsa44::GenerateKey();
    EXPECT_TRUE(pair.has_value());
    s.pq = *pair;
    o.pq_key_multibase = multibase::EncodeKey(multibase::Kind::kMLDSA44, s.pq->public_key);
    // Sign puts the same id in the sidecar and Rotate retires "#active-pq", so the three spellings
    // must change together.
    o.pq_key_id = "active-pq";
  }
  s.doc = didcore::BuildDIDDocument(o);
  return s;
}

void Rotate(Signer& signer, std::string_view at, std::optional<crypto::Ed25519PrivateKey>* old_key) {
  // Retiring comes before appending because the new keys reuse the ids "active" and
  // "active-encrypt". Here the ids are written as fragments with "#", while AppendKeys takes them
  // bare.
  auto retired = didcore::MoveKeysToHistory(signer.doc, {"#active", "#active-encrypt", "#active-pq"}, at);
  ASSERT_TRUE(retired.has_value()) << retired.error().Text();
  crypto::Ed25519PrivateKey fresh = NewKey();
  auto appended = didcore::AppendKeys(*retired, {.public_key_multibase = PublicText(fresh),
                                       .encrypt_key_multibase = EncryptKeyText(), .key_id = "active",
                                       .encrypt_key_id = "active-encrypt", .created = std::string(at)});
  ASSERT_TRUE(appended.has_value()) << appended.error().Text();
  // The signer is modified only from here on; a failed assertion above returns with its document
  // and key as they were.
  signer.doc = std::move(*appended);
  // The old key has to be moved out before the assignment below overwrites it. A test can then
  // pass it in SignOptions::key to sign with a retired key.
  if (old_key != nullptr) {
    *old_key = std::move(signer.key);
  }
  signer.key = std::move(fresh);
  // No post-quantum key was appended, so the pair is dropped to match the new document; a later
  // Sign with with_pq set then adds none.
  signer.pq.reset();
}

vrfy::VrfyDocument Sign(const Signer& signer, std::string_view document, const SignOptions& options) {
  vrfy::CreateOptions o;
  o.did = signer.did;
  // The key id and the key are overridden independently, so a test can name one key and sign with
  // another.
  o.key_id = options.key_id.empty() ? signer.key_id : options.key_id;
  o.private_key = options.key != nullptr ? *options.key : signer.key;
  o.document_hash = Sha256Hex(document);
  o.file_name = "report.pdf";
  o.file_size = static_cast<std::int64_t>(document.size());
  o.mime_type = "application/pdf";
  o.timestamp = options.timestamp.empty() ? TimeText(text::Time::Now()) : options.timestamp;
  // Asking for a post-quantum proof from a signer without a pair is not an error; the sidecar is
  // made without one.
  if (options.with_pq && signer.pq) {
    o.pq_key_id = "active-pq";
    o.pq_private_key = signer.pq->private_key;
  }
  auto created = vrfy::Create(o);
  EXPECT_TRUE(created.has_value()) << created.error().Text();
  return created ? std::move(*created) : vrfy::VrfyDocument{};
}

void Resign(vrfy::VrfyDocument& sidecar, const crypto::Ed25519PrivateKey& key) {
  auto manifest = crypto::SignJSON(vrfy::ManifestOf(sidecar), key);
  ASSERT_TRUE(manifest.has_value());
  sidecar.manifest_proof.proof_value = *manifest;
  // Existing tokens hold an imprint of the previous proof value and would no longer match.
  sidecar.timestamp_proofs.clear();
}

vrfy::TimestampProof Token(test::TsaDouble& tsa, const vrfy::VrfyDocument& sidecar, std::string_view time,
                           bool log) {
  auto nonce = timestamp::NewNonce();
  EXPECT_TRUE(nonce.has_value());
  vrfy::TimestampProof token;
  token.type = std::string(timestamp::kTokenType);
  token.time = time.empty() ? text::Time::Now().UTC().FormatRFC3339Nano() : std::string(time);
  token.nonce = nonce ? *nonce : "";
  // The imprint covers the manifest proof value, not the document, which ties the token to this
  // one signature.
  token.message_imprint = timestamp::ImprintOf(sidecar.manifest_proof.proof_value);
  token.hash_algorithm = std::string(timestamp::kHashAlgorithm);
  token.proof_purpose = "timestamping";
  token = tsa.SignToken(std::move(token));
  // Logging follows signing so that the log receives the token as SignToken returned it.
  if (log) {
    tsa.LogToken(token);
  }
  return token;
}

std::string Sha256Hex(std::string_view bytes) {
  auto digest = crypto::Sha256(bytes);
  EXPECT_TRUE(digest.has_value());
  return digest ? crypto::HexLower(*digest) : "";
}

std::string TimeText(const text::Time& t) { return t.UTC().FormatRFC3339Micro(); }

}  // namespace quorvane::verifier::testing
