// What the key workflows share: the profile a command works on, where its files lie, reading the profile's
// own DID document, and writing it and the keys its sidecar is signed with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::profilekeys {

// The installation a command works on: the home directory, config.json, and the profile under its own name
// (which an e-mail address or key id given on the command line stands for).
struct ProfileContext {
  std::filesystem::path home;
  config::Config config;
  std::string name;
  config::Profile profile;
};
// LoadProfileContext loads config.json of `home` and finds the profile, whose name must be one folder name
// (setup::CheckProfileName): it names the profile's folders.
errors::Result<ProfileContext> LoadProfileContext(const std::filesystem::path& home, std::string_view profile_name);

// WipedBytes holds private key bytes and clears them when it goes.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;

  WipedBytes() = default;
  explicit WipedBytes(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  WipedBytes(WipedBytes&&) = default;
  WipedBytes& operator=(WipedBytes&& other) noexcept;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes();
};

// LoadPQKey gives the profile's ML-DSA-44 private key when the profile names one with its path; empty when
// it does not, or when the key does not load, after writing `warning` (a format with one %v, the reason) on
// `err`.
WipedBytes LoadPQKey(const config::Profile& profile, std::string_view warning, std::ostream& err);

// KeyFragment is the text of a method id after its last "#", or the whole id when it holds none.
std::string_view KeyFragment(std::string_view id);

// DocumentPath is where the profile's DID document lies: user/<name>/did.json for an individual profile,
// else did.json of the home directory.
std::filesystem::path DocumentPath(const std::filesystem::path& home, std::string_view profile_name,
                                   const config::Profile& profile);

// OwnsDocument tells whether the profile may change the document DocumentPath gives: an individual
// profile owns its own; did.json of the home directory belongs to the organisation, whose profile has the
// key type "org" or the key id "active". A department's keys in that document are signed for by the
// organisation, never by the department.
bool OwnsDocument(const config::Profile& profile);

// The profile's own document as read: the bytes, and the parsed document whose id is the profile's DID.
struct OwnDocument {
  std::filesystem::path path;
  std::string bytes;
  didcore::DIDDocument doc;
};
// ReadOwnDocument reads and parses the document at `path` and requires its id to be the profile's DID.
errors::Result<OwnDocument> ReadOwnDocument(const std::filesystem::path& path, std::string_view profile_name,
                                            const config::Profile& profile);

// SerializeDocument gives did.json's bytes: indented by two blanks, with a closing line feed; a document
// larger than verifiers read is refused (didcore::DocumentFileBytes).
errors::Result<std::string> SerializeDocument(const didcore::DIDDocument& doc);
// WriteDocument replaces a file whole (0644) through a temporary file and a rename.
errors::Status WriteDocument(const std::filesystem::path& path, std::string_view bytes);

// DocumentKeys are what the profile's did.json is signed with into its sidecar (setup::SignDidJson): the
// profile's DID and key id with `key`, its ML-DSA-44 key when `pq_key` is not empty, the file name
// "did.json" and the media type application/json.
vrfy::CreateOptions DocumentKeys(const config::Profile& profile, const crypto::Ed25519PrivateKey& key,
                                 std::span<const std::uint8_t> pq_key);

}  // namespace quorvane::profilekeys
