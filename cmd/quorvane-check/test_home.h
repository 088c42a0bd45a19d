// Test support for quorvane-check: profiles whose key files lie as the installer writes them, the DID
// documents that publish them, and config.json as written or as a test spells it out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace quorvane::check::testutil {

struct KeySpec {
  std::string name;
  std::string did;
  std::string key_type = "org";
  std::string key_id = "active";
  std::string identity;
  bool pq = false;  // also an ML-DSA-44 key, id key_id + "-pq"
};

// Keys is a profile whose keys lie in <home>/keys/<name>/ as signing.pem, signing.pub, encryption.pem,
// encryption.pub (and signing_pq.pem, signing_pq.pub), with the multibase texts of their public halves.
struct Keys {
  KeySpec wanted;
  config::Profile profile;
  std::string signing;
  std::string encryption;
  std::string pq;
  std::filesystem::path dir;
};

// MakeKeys writes fresh keys; a failure fails the calling test and gives what was made.
Keys MakeKeys(const std::filesystem::path& home, KeySpec wanted);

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
std::vector<KeyEntry> EntriesOf(const Keys& keys);
// Document gives did.json of `did` with these keys current and `history` retired.
std::string Document(std::string_view did, const std::vector<KeyEntry>& keys,
                     const std::vector<KeyEntry>& history = {});
// DocumentFor gives did.json of `did` publishing the keys of every profile given.
std::string DocumentFor(std::string_view did, const std::vector<const Keys*>& profiles);

// SaveConfig writes config.json into the home directory; a failure fails the calling test.
void SaveConfig(config::Config config, const std::filesystem::path& home);
// Configured gives a configuration of these profiles, `active` the active one, one e-mail address each.
config::Config Configured(const std::vector<const Keys*>& profiles, std::string_view active);

}  // namespace quorvane::check::testutil
