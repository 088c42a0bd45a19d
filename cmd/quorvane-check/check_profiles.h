// Profiles as quorvane-check's tests make them (over test::ProfileHome), the DID documents that publish them
// with retired keys and older encodings, and config.json of the "Acme Test" installation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "test/profile_home.h"

namespace quorvane::check::testutil {

// MakeKeys writes a profile's fresh keys through test::ProfileHome, its encryption key "<key_id>-enc" unless
// `wanted` names it; a failure fails the calling test and gives what was made.
test::ProfileKeys MakeKeys(const std::filesystem::path& home, test::WantedProfile wanted);

// Legacy gives the older form of an Ed25519 or X25519 text ("u" + base64url of the bare key).
std::string Legacy(std::string_view standard);

// KeyEntry is one key of a document: its id (after "#"), type and multibase text.
struct KeyEntry {
  std::string id;
  std::string type;
  std::string multibase;
  std::string created = "2025-03-01T10:00:00Z";
};
// EntriesOf gives the keys of a profile as a document lists them: signing, ML-DSA-44 when there is one,
// encryption.
std::vector<KeyEntry> EntriesOf(const test::ProfileKeys& keys);
// Document gives did.json of `did` with these keys current and `history` retired.
std::string Document(std::string_view did, const std::vector<KeyEntry>& keys,
                     const std::vector<KeyEntry>& history = {});
// DocumentFor gives did.json of `did` publishing the keys of every profile given.
std::string DocumentFor(std::string_view did, const std::vector<const test::ProfileKeys*>& profiles);

// Configured gives a configuration of these profiles, `active` the active one, one e-mail address each.
config::Config Configured(const std::vector<const test::ProfileKeys*>& profiles, std::string_view active);

}  // namespace quorvane::check::testutil
