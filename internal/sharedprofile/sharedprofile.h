// The shared-profile bundle: a business profile's key set and settings sealed into one JSON document, signed
// with a .vrfy sidecar by an identity of the organisation, and encrypted once per member in the envelope and
// records the encryption tools use for documents. The administrator makes grants (Load, Sign, EncryptFor);
// a member opens one (Open) and checks it completely before anything is installed (Verify).
//
// The bundle's bytes (DocBytes) are what the sidecar signs: they are made once by Sign and travel unchanged
// (base64 inside the grant), so no reader ever serialises the bundle again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "internal/didcore/document.h"
#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"
#include "internal/vrfy/vrfy.h"
#include "platform/json/binding.h"

namespace quorvane::sharedprofile {

inline constexpr std::string_view kFormat = "quorvane-profile/1";
inline constexpr std::string_view kKeyType = "shared";
inline constexpr std::string_view kDocumentSuffix = ".quorvane-profile.json";
inline constexpr std::string_view kSignReason = "Quorvane shared profile grant";

// The key files of a bundle, in their fixed order: four required, then the optional post-quantum pair.
inline constexpr std::string_view kSigningPem = "signing.pem";
inline constexpr std::string_view kSigningPub = "signing.pub";
inline constexpr std::string_view kEncryptionPem = "encryption.pem";
inline constexpr std::string_view kEncryptionPub = "encryption.pub";
inline constexpr std::string_view kSigningPQPem = "signing_pq.pem";
inline constexpr std::string_view kSigningPQPub = "signing_pq.pub";
inline constexpr std::string_view kRequiredFiles[] = {kSigningPem, kSigningPub, kEncryptionPem, kEncryptionPub};
inline constexpr std::string_view kPQFiles[] = {kSigningPQPem, kSigningPQPub};

// ValidProfileName: 1 to 64 lower-case letters, digits and hyphens. Such a name is one plain path segment,
// never "", "." or "..".
bool ValidProfileName(std::string_view name);

// DocumentName is the bundle's document name: the profile name followed by ".quorvane-profile.json".
std::string DocumentName(std::string_view profile);

// Config is the profile's settings inside the bundle (not config.json's record).
struct Config {
  std::string key_type;        // "shared"
  std::string key_id;          // the profile name
  std::string encrypt_key_id;  // the profile name + "-encrypt"
  std::string pq_key_id;       // the profile name + "-pq", set exactly when the post-quantum pair travels

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("keyType", &Config::key_type), json::Field("keyId", &Config::key_id),
                      json::Field("encryptKeyId", &Config::encrypt_key_id),
                      json::Field("pqKeyId", &Config::pq_key_id, json::kOmitEmpty)};
  }
  friend bool operator==(const Config&, const Config&) = default;
};

// Profile is the bundle.
struct Profile {
  std::string format;
  std::string org;      // the organisation's DID
  std::string profile;  // the profile name
  std::string did;      // org + ":public:" + profile
  std::int64_t key_version = 0;
  std::string display_name;
  std::vector<std::string> emails;
  // File name to content: the PEM files as their exact text, the post-quantum files as standard base64.
  std::map<std::string, std::string> keys;
  Config config;

  static constexpr auto JsonFields() {
    using P = Profile;
    return std::tuple{json::Field("format", &P::format),
                      json::Field("org", &P::org),
                      json::Field("profile", &P::profile),
                      json::Field("did", &P::did),
                      json::Field("keyVersion", &P::key_version),
                      json::Field("displayName", &P::display_name, json::kOmitEmpty),
                      json::Field("emails", &P::emails, json::kOmitEmpty),
                      json::Field("keys", &P::keys),
                      json::Field("config", &P::config)};
  }
  friend bool operator==(const Profile&, const Profile&) = default;
};

// Signer is the key that signs bundles; never serialised.
struct Signer {
  std::string did;
  std::string key_id;  // fragment of the signing key in the signer's DID document
  crypto::Ed25519PrivateKey private_key;
  std::string pq_key_id;                     // empty when none
  std::vector<std::uint8_t> pq_private_key;  // raw ML-DSA-44 key, empty when none
};

// Sealed is a signed bundle ready to be encrypted for each member.
struct Sealed {
  Profile profile;
  std::string doc_bytes;  // the exact bytes hashed and signed
  vrfy::VrfyDocument vrfy;
  Signer signer;

  // EncryptFor seals the grant for one member: the ciphertext in the layout of crypto::Encrypt and its
  // description. Failures: "recipient encrypt key" (with the cause) for a key that is no X25519 key,
  // "failed to marshal bundle container", and the encryption's own.
  struct Grant {
    std::vector<std::uint8_t> ciphertext;
    encryptor::Meta meta;
  };
  errors::Result<Grant> EncryptFor(std::string_view member_did, std::string_view member_key_id,
                                   std::string_view member_public_multibase) const;
};

// Opened is a decrypted grant, not yet checked.
struct Opened {
  Profile profile;         // parsed from doc_bytes
  std::string doc_bytes;   // the bundle bytes as carried
  std::string vrfy_bytes;  // the signature sidecar as compact JSON, keys sorted, numbers as written
};

// Load builds a bundle from <keys_dir>/<name>/. Failures: "invalid profile name %q", "shared profile key
// missing: <file>" (with the cause), "shared profile has an incomplete post-quantum key pair".
errors::Result<Profile> Load(const std::filesystem::path& keys_dir, std::string_view name, std::string_view org_did,
                             std::int64_t key_version, std::string_view display_name,
                             const std::vector<std::string>& emails);

// Sign makes DocBytes and its sidecar (no timestamp authority is asked); a signer without a post-quantum key
// makes a sidecar without the post-quantum proof. Failures: "failed to marshal profile bundle", and Create's
// own.
errors::Result<Sealed> Sign(const Profile& profile, const Signer& signer);

// Fingerprint gives the first 8 bytes of the key's SHA-256 as four groups of four hex digits ("1a2b 3c4d
// 5e6f 7a8b"), the key read as X25519, else Ed25519, else ML-DSA-44; "?" for a text that is none of them.
std::string Fingerprint(std::string_view public_multibase);

// Open decrypts a grant and reads its bundle; it checks nothing else, so Verify must follow. Failures: the
// decryption's own, "grant is not a Quorvane bundle", "grant bundle is missing its document or signature",
// "grant bundle content", "grant bundle signature", "grant bundle is not a profile".
errors::Result<Opened> Open(std::span<const std::uint8_t> ciphertext, const crypto::X25519PrivateKey& key);
// ReadGrant reads the bundle of a decrypted grant, as Open does after the decryption.
errors::Result<Opened> ReadGrant(std::string_view plaintext);

// Verify runs every check of an opened grant, in order, and stops at the first that fails: the bundle's
// own fields against the organisation, the expected name and key version (0 or less skips the version);
// the signature against the signer's document, which must be the organisation's or one of its ":public:"
// identities; the key files (exactly the allowed names, each loading as its kind, written meanwhile into a
// private temporary folder "quorvane-grant-*" that is removed on every way out); and the keys the private
// keys hold against the profile's published document.
errors::Status Verify(const Opened& opened, const didcore::DIDDocument* signer_document,
                      const didcore::DIDDocument* published_document, std::string_view org_did,
                      std::string_view expected_name, std::int64_t expected_version);

// KeyBytes gives a key file's bytes from its text in `keys`: standard base64 decoding for the post-quantum
// files ("bundle <file> is not base64" with the cause), the text's own bytes for every other name.
errors::Result<std::vector<std::uint8_t>> KeyBytes(std::string_view file_name, std::string_view text);

}  // namespace quorvane::sharedprofile
