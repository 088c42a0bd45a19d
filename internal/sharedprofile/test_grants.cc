#include "internal/sharedprofile/test_grants.h"

#include "internal/didcore/keys.h"
#include "internal/keygen/keygen.h"
#include "internal/pemio/keyfile.h"

namespace quorvane::sharedprofile::testutil {

namespace fs = std::filesystem;

errors::Result<SharedKeys> WriteSharedKeys(const fs::path& keys_dir, std::string_view name, bool pq) {
  SharedKeys out{.dir = keys_dir / name, .name = std::string(name)};
  std::error_code ec;
  fs::create_directories(out.dir, ec);
  auto sign = keygen::GenerateEd25519();
  auto enc = keygen::GenerateX25519();
  if (!sign || !enc) {
    return errors::Fail("key generation failed");
  }
  out.signing_multibase = sign->public_multibase;
  out.encryption_multibase = enc->public_multibase;
  for (auto s : {pemio::SaveEd25519PrivateKey(sign->private_key, out.dir / kSigningPem),
                 pemio::SaveEd25519PublicKey(sign->private_key.PublicKey(), out.dir / kSigningPub),
                 pemio::SaveX25519PrivateKey(enc->private_key, out.dir / kEncryptionPem),
                 pemio::SaveX25519PublicKey(enc->private_key.PublicKey(), out.dir / kEncryptionPub)}) {
    if (!s) {
      return std::unexpected(s.error());
    }
  }
  if (pq) {
    auto pair = keygen::GenerateMLDSA44();
    if (!pair) {
      return std::unexpected(pair.error());
    }
    out.pq_multibase = pair->public_multibase;
    for (auto s : {pemio::SavePQPrivateKey(pair->private_key, out.dir / kSigningPQPem),
                   pemio::SavePQPublicKey(pair->public_key, out.dir / kSigningPQPub)}) {
      if (!s) {
        return std::unexpected(s.error());
      }
    }
  }
  return out;
}

didcore::DIDDocument ProfileDocument(std::string_view did, const SharedKeys& keys) {
  return didcore::BuildDIDDocument({.did = std::string(did),
                                    .public_key_multibase = keys.signing_multibase,
                                    .encrypt_key_multibase = keys.encryption_multibase,
                                    .key_id = keys.name,
                                    .encrypt_key_id = keys.name + "-encrypt",
                                    .pq_key_multibase = keys.pq_multibase,
                                    .pq_key_id = keys.pq_multibase.empty() ? "" : keys.name + "-pq"});
}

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
  return sealed->EncryptFor(member_did, member_key_id, member.public_multibase);
}

}  // namespace quorvane::sharedprofile::testutil
