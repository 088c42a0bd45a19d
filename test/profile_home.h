// A home with profiles for the tests: key sets written into their folders under keys/ as the installer
// leaves them, the config.json records of those profiles, and the DID documents that publish them. Every
// test that needs a profile's keys on disk makes them here.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"

namespace quorvane::test {

// KeySet is a profile's key folder: signing.pem and .pub, encryption.pem and .pub, and with an ML-DSA-44
// pair signing_pq.pem and .pub, with the public halves in their document texts.
struct KeySet {
  std::filesystem::path dir;
  std::string signing_multibase;
  std::string encryption_multibase;
  std::string pq_multibase;                 // empty without an ML-DSA-44 pair
  std::vector<std::uint8_t> pq_public_key;  // empty without an ML-DSA-44 pair

  std::filesystem::path SigningKey() const { return dir / config::kSigningKey.name; }
  std::filesystem::path EncryptionKey() const { return dir / config::kEncryptionKey.name; }
  std::filesystem::path PQKey() const { return dir / config::kPQKey.name; }
};

// WriteKeySet makes fresh key pairs and writes them into `dir` (made 0700 if absent); with `pq` also an
// ML-DSA-44 pair; without `public_files` only the private keys. This is the one place the tests generate a
// profile's keys.
errors::Result<KeySet> WriteKeySet(const std::filesystem::path& dir, bool pq, bool public_files = true);
// NewKeySet writes a key set into the folder `name` under `keys_dir`; a failure fails the calling test.
KeySet NewKeySet(const std::filesystem::path& keys_dir, std::string_view name, bool pq = false);

struct WantedProfile {
  std::string name;
  std::string did;
  std::string key_type = "org";
  std::string key_id = "active";
  std::string encrypt_key_id;  // empty: key_id + "-encrypt"
  std::string identity;
  bool pq = false;           // also an ML-DSA-44 key, id key_id + "-pq"
  bool public_files = true;  // false: the .pub files are left out, as a hand-made home may have it
};

// ProfileKeys is a profile as written: its key set and its config.json record.
struct ProfileKeys : KeySet {
  WantedProfile wanted;
  config::Profile profile;
};

// ProfileRecord is the config.json record of `keys` as the profile `wanted`.
config::Profile ProfileRecord(const KeySet& keys, const WantedProfile& wanted);

// WriteProfile writes a fresh key set into the profile's key folder of `home` and gives its record.
errors::Result<ProfileKeys> WriteProfile(const std::filesystem::path& home, const WantedProfile& wanted);

// What config.json says besides its profiles.
struct HomeSettings {
  std::string display_name = "Test Installation";
  std::string email_domain = "example.test";  // each profile gets "<name>@<email_domain>"
  // Timestamp settings, written only when one of them is given.
  std::vector<config::TSAAuthority> authorities;
  std::string tsa_mode;
  std::int64_t max_drift_seconds = 0;
};

// EmptyConfig is config.json of an installation without profiles yet.
config::Config EmptyConfig(const HomeSettings& settings = {});
// ConfigOf is config.json of these profiles, `active` the active one.
config::Config ConfigOf(const std::vector<const ProfileKeys*>& profiles, std::string_view active,
                        const HomeSettings& settings = {});
config::Config ConfigOf(const std::vector<ProfileKeys>& profiles, std::string_view active,
                        const HomeSettings& settings = {});

// DocumentOf is the DID document `did` publishing the keys of each profile given, in order, each key created
// at `created` (empty: not said).
didcore::DIDDocument DocumentOf(std::string_view did, const std::vector<const ProfileKeys*>& profiles,
                                std::string_view created = "");
// DocumentText is did.json of `did` publishing the profiles given whose DID it is.
std::string DocumentText(std::string_view did, const std::vector<ProfileKeys>& profiles);

// SaveConfig writes config.json into `home`; a failure fails the calling test.
void SaveConfig(config::Config config, const std::filesystem::path& home);

// ProfileHome is a home that a test fills profile by profile: each Add writes the profile's key set and
// records it in config.json as it stands (the first added is the active one); the test may edit the record
// before it saves it.
class ProfileHome {
 public:
  explicit ProfileHome(std::filesystem::path home, const HomeSettings& settings = {})
      : home_(std::move(home)), email_domain_(settings.email_domain), config_(EmptyConfig(settings)) {}

  // Add writes a profile's keys; a failure fails the calling test. The profile stays where it is while the
  // home lives.
  const ProfileKeys& Add(const WantedProfile& wanted);
  const std::deque<ProfileKeys>& Profiles() const { return profiles_; }

  config::Config& Config() { return config_; }
  // Save writes config.json into the home; a failure fails the calling test.
  void Save() const { SaveConfig(config_, home_); }
  // Document is did.json of `did` publishing the profiles added of that DID.
  std::string Document(std::string_view did) const;

  const std::filesystem::path& Path() const { return home_; }

 private:
  std::filesystem::path home_;
  std::string email_domain_;
  config::Config config_;
  std::deque<ProfileKeys> profiles_;
};

}  // namespace quorvane::test
