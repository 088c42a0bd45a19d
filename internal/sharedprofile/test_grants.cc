/*
 * Makes in-memory keys and turns them into published documents, signing identities and sealed
 * grants. A signing identity and a member key, made separately, meet in SealFor, which signs first
 * and encrypts the signed result second. ProfileDocument works instead from a key set that already
 * has a folder. Failures come back as errors, so the calling test decides how to report them.
 */
#include "internal/sharedprofile/test_grants.h"

#include "internal/didcore/keys.h"
#include "internal/keygen/keygen.h"

namespace quorvane::sharedprofile::testutil {

namespace fs = std::filesystem;

didcore::DIDDocument ProfileDocument(std::string_view did, const test::KeySet& keys) {
  // The last path element names the keys, so a path ending in "/" would give an empty name. A
  // folder "sales" yields sales-encrypt, the id that CheckSignature demands for a profile called
  // sales.
  const std::string name = keys.dir.filename().native();
  return didcore::BuildDIDDocument({.did = std::string(did),
                                    .public_key_multibase = keys.signing_multibase,
                                    .encrypt_key_multibase = keys.encryption_multibase,
                                    .key_id = name,
                                    .encrypt_key_id = name + "-encrypt",
                                    .pq_key_multibase = keys.pq_multibase,
                                    .pq_key_id = keys.pq_multibase.empty() ? "" : name + "-pq"});
}

// The private half of the encryption pair is not kept: its public text goes into the document and
// nothing more. With key_id "active" and pq set, the ids are active, active-encrypt and active-pq.
errors::Result<SignerIdentity> MakeSigner(std::string_view did, std::string_view key_id, bool pq) {
  auto sign = keygen::GenerateEd25519();
  auto enc = keygen::GenerateX25519();
  if (!sign || !enc) {
    return errors::Fail("key generation failed");
  }
  std::vector<std::uint8_t> pq_private;
  std::string pq_multibase;
  std::string pq_key_id;
  if (pq) {
    auto pair = keygen::GenerateMLDSA44();
    if (!pair) {
      return std::unexpected(pair.error());
    }
    pq_private = pair->private_key;
    pq_multibase = pair->public_multibase;
    pq_key_id = std::string(key_id) + "-pq";
  }
  // Must come before the return statement, which moves pq_key_id out while this still reads it.
  didcore::DIDDocument doc = didcore::BuildDIDDocument({.did = std::string(did),
                                                        .public_key_multibase = sign->public_multibase,
                                                        .encrypt_key_multibase = enc->public_multibase,
                                                        .key_id = std::string(key_id),
                                                        .encrypt_key_id = std::string(key_id) + "-encrypt",
                                                        .pq_key_multibase = pq_multibase,
                                                        .pq_key_id = pq_key_id});
  return SignerIdentity{.did = std::string(did),
                        .key_id = std::string(key_id),
                        .private_key = sign->private_key,
                        .pq_private_key = std::move(pq_private),
                        .pq_key_id = std::move(pq_key_id),
                        .document = std::move(doc)};
}

errors::Result<MemberKey> MakeMemberKey() {
  auto enc = keygen::GenerateX25519();
  if (!enc) {
    return std::unexpected(enc.error());
  }
  return MemberKey{.private_key = enc->private_key, .public_multibase = enc->public_multibase};
}

errors::Result<Sealed::Grant> SealFor(const Profile& profile, const SignerIdentity& signer, std::string_view member_did,
                                      std::string_view member_key_id, const MemberKey& member) {
  auto sealed = Sign(profile, {.did = signer.did,
                               .key_id = signer.key_id,
                               .private_key = signer.private_key,
                               .pq_key_id = signer.pq_key_id,
                               .pq_private_key = signer.pq_private_key});
  if (!sealed) {
    return std::unexpected(sealed.error());
  }
  // Encryption takes just the member's public text; the caller keeps the private half for opening
  // the grant.
  return sealed->EncryptFor(member_did, member_key_id, member.public_multibase);
}

}  // namespace quorvane::sharedprofile::testutil
