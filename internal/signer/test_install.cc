/*
 * Builds the fixtures for signing tests and checks their results. MakeProfile generates key pairs,
 * writes the private halves to disk and returns the public halves with a matching config entry.
 * ConfigFor and DIDDocumentFor turn a list of those results into a config and a published DID
 * document, so both depend on MakeProfile having run first. VerifySidecar goes the other way: it
 * reads a finished sidecar and recomputes what was signed, taking its Ed25519 key from a document
 * DIDDocumentFor builds.
 */
#include "internal/signer/test_install.h"

#include "internal/crypto/canonical.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/verify.h"
#include "internal/didcore/document.h"
#include "internal/didcore/keys.h"
#include "internal/keygen/keygen.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/format.h"

namespace quorvane::signer::testutil {

// The result carries paths to the private keys and the public halves in full, never the private
// bytes. Each failed save returns at once, so files written before it stay on disk.
errors::Result<InstalledProfile> MakeProfile(const std::filesystem::path& home, const ProfileSpec& wanted) {
  InstalledProfile out{.wanted = wanted};
  const std::filesystem::path dir = home / "keys" / wanted.name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto sign = keygen::GenerateEd25519();
  auto enc = keygen::GenerateX25519();
  if (!sign || !enc) {
    return errors::Fail("key generation failed");
  }
  // The encryption key id derives from the signing key id: "active" gives "active-encrypt". The
  // paths here are the ones the saves below write to, so the config entry and the files can't
  // drift apart.
  out.profile = config::Profile{.did = wanted.did,
                                .key_type = wanted.key_type,
                                .key_id = wanted.key_id,
                                .private_key_path = (dir / "private.pem").native(),
                                .encrypt_key_id = wanted.key_id + "-encrypt",
                                .encrypt_key_path = (dir / "encrypt.pem").native()};
  out.public_multibase = sign->public_multibase;
  out.encrypt_public_multibase = enc->public_multibase;
  if (auto s = pemio::SaveEd25519PrivateKey(sign->private_key, out.profile.private_key_path); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = pemio::SaveX25519PrivateKey(enc->private_key, out.profile.encrypt_key_path); !s) {
    return std::unexpected(s.error());
  }
  // Without pq the post-quantum id, path and public key stay empty, and DIDDocumentFor passes
  // those empty values on as they are.
  if (wanted.pq) {
    auto pq = keygen::GenerateMLDSA44();
    if (!pq) {
      return std::unexpected(pq.error());
    }
    out.profile.pq_key_id = wanted.key_id + "-pq";
    out.profile.pq_private_key_path = (dir / "pq.key").native();
    out.pq_public_key = pq->public_key;
    out.pq_public_multibase = pq->public_multibase;
    if (auto s = pemio::SavePQPrivateKey(pq->private_key, out.profile.pq_private_key_path); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

config::Config ConfigFor(const std::vector<InstalledProfile>& profiles, std::string_view active,
                         std::vector<config::TSAAuthority> authorities, std::string_view mode,
                         std::int64_t max_drift_seconds) {
  config::Config c;
  c.version = std::string(config::kConfigVersion);
  c.created = "2026-01-01T00:00:00Z";
  c.display_name = "Test Installation";
  c.active_profile = std::string(active);
  c.email_map.Make();
  c.profiles.Make();
  for (const auto& p : profiles) {
    c.profiles[p.wanted.name] = p.profile;
    c.email_map[p.wanted.name + "@example.test"] = p.wanted.name;
  }
  // The timestamp block is set when at least one of the three settings is given, so a drift limit
  // alone is enough. With all three at their defaults c.tsa is left untouched, which lets a test
  // cover a config without that block.
  if (!authorities.empty() || !mode.empty() || max_drift_seconds != 0) {
    c.tsa = config::TSAConfig{.authorities = std::move(authorities),
                              .mode = std::string(mode),
                              .timeout_ms = 5000,
                              .max_drift_seconds = max_drift_seconds};
  }
  return c;
}

std::string DIDDocumentFor(std::string_view did, const std::vector<InstalledProfile>& profiles) {
  didcore::DIDDocument doc;
  bool first = true;
  for (const auto& p : profiles) {
    if (p.wanted.did != did) {
      continue;
    }
    // The first matching profile creates the document and later matches append to it. With three
    // profiles of which the first and third share the DID, the first builds, the second is passed
    // over and the third is appended. The order of the list therefore decides whose keys come
    // first, which VerifySidecar relies on when it takes the front method.
    if (first) {
      doc = didcore::BuildDIDDocument({.did = std::string(did),
                                       .public_key_multibase = p.public_multibase,
                                       .encrypt_key_multibase = p.encrypt_public_multibase,
                                       .key_id = p.wanted.key_id,
                                       .encrypt_key_id = p.profile.encrypt_key_id,
                                       .pq_key_multibase = p.pq_public_multibase,
                                       .pq_key_id = p.profile.pq_key_id});
      first = false;
      continue;
    }
    auto more = didcore::AppendKeys(doc, {.public_key_multibase = p.public_multibase,
                                     .encrypt_key_multibase = p.encrypt_public_multibase, .key_id = p.wanted.key_id,
                                     .encrypt_key_id = p.profile.encrypt_key_id,
                                     .pq_key_multibase = p.pq_public_multibase, .pq_key_id = p.profile.pq_key_id});
    if (more) {
      doc = std::move(*more);
    }
  }
  return didcore::MarshalDIDDocument(doc, true);
}

// The checks run from cheap to costly and stop at the first failure, so the error names the
// earliest thing that is wrong. The resolver is used for the timestamp tokens alone; the signer's
// key comes from the profile.
errors::Status VerifySidecar(const std::filesystem::path& document, const std::filesystem::path& sidecar,
                             const InstalledProfile& profile, const timestamp::DIDResolver& resolver) {
  auto doc = vrfy::Parse(sidecar);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  auto hash = crypto::HashFile(document);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  // Hash and size are compared with the file as it is now, so a document changed after signing
  // fails here, before a signature is looked at.
  if (doc->payload.document_hash != *hash) {
    return errors::Fail("document hash differs");
  }
  std::error_code ec;
  if (static_cast<std::uintmax_t>(doc->payload.file_size) != std::filesystem::file_size(document, ec)) {
    return errors::Fail("file size differs");
  }
  // Going through the marshalled and parsed document, rather than using the profile's key
  // directly, also exercises the published form. Only this profile is passed, so the front method
  // belongs to it.
  auto published = didcore::ParseDIDDocument(DIDDocumentFor(profile.wanted.did, {profile}));
  if (!published) {
    return std::unexpected(published.error());
  }
  const auto& methods = *published->verification_method;
  auto key = multibase::DecodeKey(multibase::Kind::kEd25519, methods.front().public_key_multibase);
  if (!key) {
    return std::unexpected(key.error());
  }
  // Signatures cover exact bytes, so both parts are put into canonical form again instead of
  // relying on how the sidecar file was laid out.
  auto payload = crypto::CanonicalizeJSON(doc->payload);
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
  // The ML-DSA-44 proof covers the same manifest bytes as the Ed25519 one, and its key is taken
  // from the profile. A sidecar without this proof skips the check.
  if (doc->pq_manifest_proof &&
      !crypto::VerifyMLDSA44(*manifest, doc->pq_manifest_proof->proof_value, profile.pq_public_key)) {
    return errors::Fail("ML-DSA-44 manifest proof does not verify");
  }
  // Tokens are checked against the manifest signature, the same value AddTrustedTimestamps sends
  // to the authorities. A sidecar with no tokens passes this loop; a failure names the token by
  // its index from zero.
  for (std::size_t i = 0; i < doc->timestamp_proofs.size(); ++i) {
    auto checked = timestamp::VerifyTimestamp(doc->timestamp_proofs[i], doc->manifest_proof.proof_value, resolver);
    if (!checked) {
      return errors::FailWrap(std::move(checked.error()), text::Sprintf("token %d", i));
    }
  }
  return {};
}

}  // namespace quorvane::signer::testutil
