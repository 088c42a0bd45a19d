// Test support for shared profiles: the administrator's side of a grant (the organisation identity that
// signs, the published documents) and a member's encryption key; the profile's key folder is test::ProfileHome's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/sharedprofile/sharedprofile.h"
#include "test/profile_home.h"

namespace quorvane::sharedprofile::testutil {

// ProfileDocument is the published document of the shared profile `did` with the keys of `keys` (written by
// test::WriteKeySet into the profile's folder) under the ids name, name-encrypt and name-pq, name being the
// folder's.
didcore::DIDDocument ProfileDocument(std::string_view did, const test::KeySet& keys);

// SignerIdentity is an identity that signs bundles, with its own published document.
struct SignerIdentity {
  std::string did;
  std::string key_id;
  crypto::Ed25519PrivateKey private_key;
  std::vector<std::uint8_t> pq_private_key;  // empty unless made with pq
  std::string pq_key_id;
  didcore::DIDDocument document;
};
errors::Result<SignerIdentity> MakeSigner(std::string_view did, std::string_view key_id = "active", bool pq = false);

// MemberKey is a member's encryption key pair with its public text.
struct MemberKey {
  crypto::X25519PrivateKey private_key;
  std::string public_multibase;
};
errors::Result<MemberKey> MakeMemberKey();

// SealFor signs `profile` with `signer` and encrypts it for the member: a grant's ciphertext.
errors::Result<Sealed::Grant> SealFor(const Profile& profile, const SignerIdentity& signer, std::string_view member_did,
                                      std::string_view member_key_id, const MemberKey& member);

}  // namespace quorvane::sharedprofile::testutil
