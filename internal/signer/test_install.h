// Test support for the signer and the signing programs: a home directory with profiles whose keys are real,
// the DID document that publishes them, and a check that a written sidecar verifies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/crypto/ed25519.h"
#include "internal/errors/errors.h"
#include "internal/timestamp/exchange.h"

namespace quorvane::signer::testutil {

struct ProfileSpec {
  std::string name;
  std::string did;
  std::string key_id = "active";
  std::string key_type = "org";
  bool pq = false;  // also an ML-DSA-44 key, id key_id + "-pq"
};

struct InstalledProfile {
  ProfileSpec wanted;
  config::Profile profile;  // as config.json records it
  std::string public_multibase;
  std::string encrypt_public_multibase;
  std::vector<std::uint8_t> pq_public_key;
  std::string pq_public_multibase;
};

// MakeProfile writes fresh keys of the profile under <home>/keys/<name>/.
errors::Result<InstalledProfile> MakeProfile(const std::filesystem::path& home, const ProfileSpec& wanted);

// ConfigFor gives a config.json with these profiles, `active` as the active profile, an e-mail map entry
// "<name>@example.test" for each, and the timestamp settings given.
config::Config ConfigFor(const std::vector<InstalledProfile>& profiles, std::string_view active,
                         std::vector<config::TSAAuthority> authorities = {}, std::string_view mode = "",
                         std::int64_t max_drift_seconds = 0);

// DIDDocumentFor gives did.json of `did` publishing every profile of that DID.
std::string DIDDocumentFor(std::string_view did, const std::vector<InstalledProfile>& profiles);

// VerifySidecar checks a written sidecar as a verifier would: the document's hash and size, the payload and
// manifest proofs under the profile's published key, the ML-DSA-44 proof when there is one, and every
// timestamp token under its authority's key (found with `resolver`).
errors::Status VerifySidecar(const std::filesystem::path& document, const std::filesystem::path& sidecar,
                             const InstalledProfile& profile, const timestamp::DIDResolver& resolver);

}  // namespace quorvane::signer::testutil
