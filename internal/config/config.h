// config.json, the installation's shared configuration, and the home directory that holds it.
//
// The file is written indented by two blanks with a closing line feed, fields in record order, map keys
// sorted, "<", ">" and "&" escaped, with mode 0600 through WriteFileAtomic; it is read with keys matched
// without regard to case and unknown keys ignored. Edits that can meet another process (above all the
// local service's member sync) load, change and save under the config lock: use Update.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/config/environment.h"
#include "internal/config/json_map.h"
#include "internal/config/records.h"
#include "platform/errors/errors.h"
#include "platform/json/binding.h"

namespace quorvane::config {

// Every writer sets this format version.
inline constexpr std::string_view kConfigVersion = "3.5";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kHomeVariable = "QUORVANE_HOME";
// Callers of the config lock wait this long for another holder.
inline constexpr std::chrono::milliseconds kConfigLockTimeout = std::chrono::seconds(5);
// Mode of config.json: it holds bearer tokens.
inline constexpr unsigned kConfigFileMode = 0600;

// IdentityEntry is an identity of a Config with its id (a copy: change the Config through the id).
struct IdentityEntry {
  std::string id;
  Identity identity;
};

// RecordedEnv is what config.json records or implies about its environment.
struct RecordedEnv {
  Environment environment;  // empty when the file says nothing
  std::string source;       // "config.json" or "config.json apiUrl"; empty with no environment
};

// The counts of a SetManagedTrustRegistries merge.
struct RegistryMergeCounts {
  int added = 0;
  int updated = 0;
  int removed = 0;
  friend bool operator==(const RegistryMergeCounts&, const RegistryMergeCounts&) = default;
};

// Config is config.json in memory. A loaded Config belongs to its caller.
//
// Identity(id) gives a pointer into the Config, valid until the map changes; the other lookups give copies.
// A caller that has no config.json can use a default Config: every lookup then finds nothing and the TSA
// settings give their defaults. (Inside the class the record type is written config::Identity, since a method shares its name.)
struct Config {
  std::string version;
  std::string created;      // UTC, RFC 3339 with whole seconds
  std::string environment;  // "dev" or "prod"; empty when not recorded
  std::string display_name;
  std::string active_profile;
  JsonMap<std::string> email_map;  // e-mail address to profile name
  JsonMap<Profile> profiles;
  JsonMap<config::Identity> identities;
  std::optional<ServiceConfig> service;
  std::vector<TrustRegistryRef> trust_registries;
  std::optional<TSAConfig> tsa;

  // Kept in memory, never written: the top-level apiUrl of a file written before identities existed, and
  // whether Load converted such a file and it has not been saved since.
  std::string legacy_api_url;
  bool converted = false;

  bool Converted() const { return converted; }

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("version", &Config::version),
        json::Field("created", &Config::created),
        json::Field("environment", &Config::environment, json::kOmitEmpty),
        json::Field("displayName", &Config::display_name),
        json::Field("activeProfile", &Config::active_profile),
        json::Field("emailMap", &Config::email_map),
        json::Field("profiles", &Config::profiles),
        json::Field("identities", &Config::identities, json::kOmitEmpty),
        json::Field("service", &Config::service, json::kOmitEmpty),
        json::Field("trustRegistries", &Config::trust_registries, json::kOmitEmpty),
        json::Field("tsa", &Config::tsa, json::kOmitEmpty),
    };
  }

  // --- Environment ---

  // RecordedEnvironment: the recorded `environment` (a value that does not parse fails with
  // "config.json environment: %v"), else the one the legacy apiUrl or, in sorted id order, an identity's
  // apiUrl names, else none.
  errors::Result<RecordedEnv> RecordedEnvironment() const;

  // --- Identities ---

  // Identity gives the identity under `id`, or null.
  const config::Identity* Identity(std::string_view id) const;
  config::Identity* Identity(std::string_view id);
  // IdentityFor gives the identity that the profile's `identity` names, or null.
  const config::Identity* IdentityFor(const Profile& profile) const;
  // ActiveIdentity gives the active profile's identity; none when the active profile does not exist or names
  // no identity or an unknown one.
  std::optional<IdentityEntry> ActiveIdentity() const;
  bool IsManaged() const { return !identities.empty(); }
  // The ids of all identities, of the member identities, of the business identities; sorted.
  std::vector<std::string> IdentityIDs() const;
  std::vector<std::string> MemberIdentities() const;
  std::vector<std::string> BusinessIdentities() const;
  // ProfilesOf gives the sorted names of the profiles that belong to the identity `id`.
  std::vector<std::string> ProfilesOf(std::string_view id) const;
  // FindIdentityByCustomer gives the first identity in id order with that customer id whose role matches
  // (an empty role matches all; "org" also matches an identity with an empty role).
  std::optional<IdentityEntry> FindIdentityByCustomer(std::string_view customer_id, std::string_view role) const;
  // ManagedTrustRegistry gives the identity that manages the registry entry with this DID; empty for an
  // entry the user added or an unknown DID.
  std::string ManagedTrustRegistry(std::string_view did) const;

  // PublishIdentity chooses the business identity a publishing command acts for: the one named by `id`, else
  // the active profile's when it is a business identity, else the only business identity.
  errors::Result<IdentityEntry> PublishIdentity(std::string_view id) const;
  // SetActive makes the profile `name` the active one.
  errors::Status SetActive(std::string_view name);
  // AddIdentity stores `identity` under `id`, replacing one of the same customer, kind and role.
  errors::Status AddIdentity(std::string_view id, const config::Identity& identity);
  // RemoveIdentity deletes the identity `id` when no profile belongs to it any more.
  errors::Status RemoveIdentity(std::string_view id);
  // NewIdentityID gives a free identity id made from `base`.
  std::string NewIdentityID(std::string_view base) const;
  // SetManagedTrustRegistries brings the entries that identity `id` manages in step with what its
  // enrolment service offers; entries of the user and of other identities stay as they are.
  RegistryMergeCounts SetManagedTrustRegistries(std::string_view id, const std::vector<TrustRegistryRef>& offer);
  // ActiveTrustRegistries gives the trustRegistries entries that verification asks, in file order: those
  // not disabled whose ResolveEndpoint is not empty.
  std::vector<TrustRegistryRef> ActiveTrustRegistries() const {
    std::vector<TrustRegistryRef> out;
    for (const TrustRegistryRef& ref : trust_registries) {
      if (!ref.disabled && !ref.ResolveEndpoint().empty()) {
        out.push_back(ref);
      }
    }
    return out;
  }

  // --- Timestamp settings (none of these fails; a missing tsa section gives the defaults) ---

  // DefaultTSAEndpoint is the default timestamp endpoint of the recorded environment: the development one
  // when config.json records "dev", else the production one. QUORVANE_ENV plays no part.
  std::string DefaultTSAEndpoint() const;
  // TSAAuthorities gives the authorities to ask, never none.
  std::vector<TSAAuthority> TSAAuthorities() const;
  // TSAMode gives "off", "required" or "best-effort".
  std::string TSAMode() const;
  // TSATimeout is the time one request may take (default 10 s); TSAMaxDrift the largest allowed spread of
  // the token times of one signing (default 60 s).
  std::chrono::milliseconds TSATimeout() const;
  std::chrono::seconds TSAMaxDrift() const;
  // TrustedTSAs gives the distinct TSA DIDs a verification trusts: the authorities', the production
  // authority's, then `trustedDids`.
  std::vector<std::string> TrustedTSAs() const;
};

// BuildOptions are the choices of a first installation.
struct BuildOptions {
  std::string display_name;
  std::string email;
  std::string did;
  std::string key_id;
  std::string private_key_path;
  std::string encrypt_key_id;
  std::string encrypt_key_path;
  std::string profile_name;
  std::string key_type;
  std::string pq_key_id;
  std::string pq_private_key_path;
  std::string identity_id;
  std::optional<Identity> identity;
  std::string environment;
};

// QuorvaneDir is the home directory: QUORVANE_HOME when set and not empty, else .quorvane in the user's
// home directory, else .quorvane in the working directory.
std::filesystem::path QuorvaneDir();
// ConfigPath is config.json in the home directory.
std::filesystem::path ConfigPath();
// IdentityDir is the folder of identity `id`: identities/<id> in the home directory `home`.
std::filesystem::path IdentityDir(const std::filesystem::path& home, std::string_view id);
// IsFolderName tells whether `name` names one folder of its own inside another: not empty, not "." or "..",
// and without "/", "\\" (a separator on Windows) or a NUL. The core of the rule for every name from
// config.json that becomes a folder: CheckIdentityID here, setup::CheckProfileName for profiles.
bool IsFolderName(std::string_view name);
// CheckIdentityID refuses an identity id that cannot name its own folder below identities (IsFolderName). Ids
// the system makes never fail it; a hand-edited config.json may hold one.
errors::Status CheckIdentityID(std::string_view id);

// Load reads config.json at `path`. A file written before identities existed is converted in memory (see
// Converted); key paths that no longer exist are re-based on the file's directory (ResolveKeyPath).
// Failures: "failed to read config.json", "invalid config.json" (each with the cause), and
// "config.json (<path>) predates identities and cannot be converted automatically; run quorvane-setup
// again to enrol" with the conversion's reason.
errors::Result<Config> Load(const std::filesystem::path& path);
// LoadBytes is Load of content its caller has read from `path` already (it tells a file that cannot be read
// from one that does not parse); `path` places the key paths and names the file in messages.
errors::Result<Config> LoadBytes(std::string_view bytes, const std::filesystem::path& path);

// ParseConfig is LoadBytes without the file system: it reads the bytes of config.json at `path` (named in the
// conversion's message) and converts a file written before identities existed, but re-bases no key path.
errors::Result<Config> ParseConfig(std::string_view bytes, const std::filesystem::path& path);

// MarshalConfig gives the text Save writes.
std::string MarshalConfig(const Config& config);

// Save writes `config` to `path` atomically with mode 0600 and clears its converted mark. A failure is
// "failed to write config.json" with the cause; the file then keeps its previous content. A configuration
// whose text would be larger than Load reads (16 MiB) is not written.
errors::Status Save(Config& config, const std::filesystem::path& path);

// Update runs a load-change-save of config.json at `path` under the config lock of its directory, so that
// changes of other processes made meanwhile are kept. `change` works on the freshly loaded file; when it
// fails nothing is written and its error is returned.
errors::Status Update(const std::filesystem::path& path, const std::function<errors::Status(Config&)>& change);
// UpdateIfChanged is Update for a change that may find nothing to do: `change` tells whether it changed the
// file, and only then is it saved.
errors::Status UpdateIfChanged(const std::filesystem::path& path,
                               const std::function<errors::Result<bool>(Config&)>& change);

// PersistConversion writes back a conversion that Load makes of the file at `path`, under the lock and
// only when the file still needs it, and gives the sorted ids of the identities it created; none when the
// file needed no conversion.
errors::Result<std::vector<std::string>> PersistConversion(const std::filesystem::path& path);

// Build makes the configuration of a first installation; it does not write it.
Config Build(const BuildOptions& options);

// LoadProfile finds a profile by name (empty for the active one, or "personal"), by e-mail address through
// emailMap, or by signing key id; else it fails listing the profiles there are.
errors::Result<Profile> LoadProfile(const Config& config, std::string_view name);

// KeysBeingReplaced is the detail of KeysSettled's refusal: the folder whose keys are being replaced, so
// that a front end that may finish the change (setup::ReadSettledKeys) tells the refusal from the others.
struct KeysBeingReplaced {
  std::filesystem::path folder;
};

// KeysSettled refuses a profile whose key files are being replaced: a folder of its keys holds the journal
// of a staged change (a rotation, a shared profile's installation by the sync pass) under way or whose
// writer ended midway through its moves, so the files may be half the old set and half the new. Every
// reader of a profile's private keys asks it first. The refusal (with a KeysBeingReplaced detail) says what
// finishes the change.
errors::Status KeysSettled(const Profile& profile);

// AddressHolder gives the profile an e-mail address stands for, as LoadProfile reads emailMap: the first
// entry (in key order) equal to the address without regard to ASCII case, blanks around it aside, that names
// a profile there is; empty for none. Every writer of emailMap asks it before it maps an address.
std::string AddressHolder(const Config& config, std::string_view email);

// NamedProfile is a profile together with the name config.json keeps it under.
struct NamedProfile {
  std::string name;
  Profile profile;
};
// FindProfile is LoadProfile that also gives the profile's own name, which an e-mail address or a key id
// given in its place stands for: the name of its folders and of its uploads.
errors::Result<NamedProfile> FindProfile(const Config& config, std::string_view name);

// ResolveKeyPath gives `path`, or when it no longer exists and lay in a directory .quorvane* of the user's
// home directory, the same file under `config_dir` if that exists: a home directory moved away from its
// default place (and named by QUORVANE_HOME) keeps working with the absolute key paths recorded in it.
std::string ResolveKeyPath(std::string_view path, std::string_view config_dir);

// DIDWebHost gives the lower-case host of a did:web DID ("did:web:Example.COM:public" gives example.com; a
// port stays written %3a), or empty for anything else.
std::string DIDWebHost(std::string_view did);
// IdentityIDForDID gives the identity id of a business identity: DIDWebHost, or "business".
std::string IdentityIDForDID(std::string_view did);

// DefaultTSAEndpointFor is the timestamp endpoint of an environment's authority: https, its host, /timestamp.
std::string DefaultTSAEndpointFor(Environment environment);

// DIDWebForURL gives "did:web:" and the URL's host (with port, lower case, ":" written %3A), or empty when
// the text is not a URL with a host.
std::string DIDWebForURL(std::string_view url);

}  // namespace quorvane::config
