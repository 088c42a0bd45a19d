// The records of an encrypted document: the description (`.meta`), the sealed bundle inside the `.enc`, the
// keys a recipient publishes and the outcome of a decryption. The shared-profile grants carry the same
// Meta, Bundle and BundleDocument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/errors/errors.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"

namespace quorvane::encryptor {

inline constexpr std::string_view kMetaVersion = "2.0";
inline constexpr std::string_view kAlgorithm = "X25519-HKDF-AES256GCM-v1";
inline constexpr std::string_view kEncSuffix = ".enc";
inline constexpr std::string_view kMetaSuffix = ".meta";
inline constexpr std::string_view kVrfySuffix = ".vrfy";

// Meta describes an encrypted document: who sent it to whom, with which key and scheme, when, under which
// name, and whether its signature travels inside.
struct Meta {
  std::string version;
  std::string algorithm;
  std::string sender;            // the sender profile's DID; empty when unknown
  std::string sender_key_id;     // the sender profile's encryption key id; empty when unknown
  std::string recipient;         // the recipient's DID without fragment
  std::string recipient_key_id;  // fragment of the recipient key used, e.g. "active-encrypt"
  std::string timestamp;         // UTC, whole seconds: 2006-01-02T15:04:05Z
  std::string original_file;     // the document's base name
  bool has_signature = false;
  std::string recipient_email;  // the address the recipient was given as; empty for a DID

  static constexpr auto JsonFields() {
    using M = Meta;
    return std::tuple{json::Field("version", &M::version),
                      json::Field("algorithm", &M::algorithm),
                      json::Field("sender", &M::sender),
                      json::Field("senderKeyId", &M::sender_key_id),
                      json::Field("recipient", &M::recipient),
                      json::Field("recipientKeyId", &M::recipient_key_id),
                      json::Field("timestamp", &M::timestamp),
                      json::Field("originalFile", &M::original_file),
                      json::Field("hasSignature", &M::has_signature),
                      json::Field("recipientEmail", &M::recipient_email, json::kOmitEmpty)};
  }
  friend bool operator==(const Meta&, const Meta&) = default;
};

// BundleDocument is the document inside a bundle.
struct BundleDocument {
  std::string filename;  // base name
  std::string content;   // standard base64 with padding

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("filename", &BundleDocument::filename),
                      json::Field("content", &BundleDocument::content)};
  }
  friend bool operator==(const BundleDocument&, const BundleDocument&) = default;
};

// Bundle is the sealed payload of the standard form.
struct Bundle {
  BundleDocument document;
  // The signature sidecar as a generic object in the form SignatureObject gives; null when there is none.
  json::Value signature;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("document", &Bundle::document),
                      json::Field("signature", &Bundle::signature, json::kOmitEmpty)};
  }
};

// RecipientKey is one usable key-agreement key of a recipient's DID document.
struct RecipientKey {
  std::string key_id;      // the fragment, e.g. "active-encrypt"
  std::string key_format;  // always "multibase"
  std::string key_value;   // publicKeyMultibase as published
  std::string label;       // short text for menus, from InferKeyLabel
  friend bool operator==(const RecipientKey&, const RecipientKey&) = default;
};

// DecryptResult is where a decryption put its files.
struct DecryptResult {
  std::string output_path;
  std::string vrfy_path;     // the restored sidecar; empty when none was written
  std::optional<Meta> meta;  // absent in legacy mode (no description)
  std::string key_path;      // the key file that opened it
  std::string key_archive;   // the archive folder of that key when a rotation replaced it; else empty
};

// MarshalMeta writes the description as it is stored: indented by two blanks, "<", ">" and "&" escaped,
// one closing line feed.
std::string MarshalMeta(const Meta& meta);

// ParseMeta reads a description: unknown keys are ignored, missing ones read empty. The algorithm is not
// checked here.
errors::Result<Meta> ParseMeta(std::string_view text);

// SignatureObject turns a parsed sidecar into the generic object a bundle carries: keys sorted by name at
// every level and numbers held as 64-bit floating-point values (so 1.50 reads back as 1.5, and integers
// beyond 2^53 lose their last digits). None for anything but an object, or a number no double holds.
std::optional<json::Value> SignatureObject(const json::Value& parsed);

// MarshalBundle writes the bundle compactly with "<", ">" and "&" escaped; this is the payload text.
std::string MarshalBundle(const Bundle& bundle);

// ParseBundle reads a payload as a bundle; none when it is not one (not JSON, not of the bundle's shape, a
// signature that is not an object). The content is not decoded.
std::optional<Bundle> ParseBundle(std::string_view payload);

// MarshalSignature writes a restored sidecar: indented by two blanks, keys sorted, "<", ">" and "&"
// escaped, one closing line feed.
std::string MarshalSignature(const json::Value& signature);

}  // namespace quorvane::encryptor
