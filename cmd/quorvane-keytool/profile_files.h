// What the key tool's commands share: where a profile's files lie, the confirmation
// question, reading the profile's own DID document, and writing and signing it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "internal/errors/errors.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::keytool {

// The installation a command works on: the home directory, config.json, and the profile under its own name
// (which an e-mail address or key id given on the command line stands for).
struct ProfileContext {
  std::filesystem::path home;
  config::Config config;
  std::string name;
  config::Profile profile;
};
// LoadProfileContext loads config.json of the home directory and finds the profile, whose name must be one
// folder name (setup::CheckProfileName): it names the profile's folders. On failure it has printed the
// "Error:" line and gives none.
std::optional<ProfileContext> LoadProfileContext(std::string_view profile_name);

// LoadPQKey gives the profile's ML-DSA-44 private key when the profile names one with its path; empty when
// it does not, or when the key does not load, after printing `warning` (a format with one %v, the reason) on
// standard error. The caller wipes the bytes.
std::vector<std::uint8_t> LoadPQKey(const config::Profile& profile, std::string_view warning);

// WipeOnExit clears private key bytes held on the way when it goes.
struct WipeOnExit {
  std::vector<std::uint8_t>& bytes;
  ~WipeOnExit();
};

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
// ReadOwnDocument reads and parses the document at `path` and requires its id to be the profile's DID. On
// failure it has printed its "Error:" line and gives none.
std::optional<OwnDocument> ReadOwnDocument(const std::filesystem::path& path, std::string_view profile_name,
                                           const config::Profile& profile);

// Confirm prints `question` on standard output and reads one line; only a first word of "y" or "Y"
// confirms. Any other answer (the end of input too) prints "Cancelled.".
bool Confirm(std::string_view question);

// SerializeDocument gives did.json's bytes: indented by two blanks, with a closing line feed.
std::string SerializeDocument(const didcore::DIDDocument& doc);
// WriteDocument replaces a file whole (0644) through a temporary file and a rename.
errors::Status WriteDocument(const std::filesystem::path& path, std::string_view bytes);

// DocumentKeys are what the profile's did.json is signed with into its sidecar (setup::SignDidJson): the
// profile's DID and key id with `key`, its ML-DSA-44 key when `pq_key` is not empty, the file name
// "did.json" and the media type application/json.
vrfy::CreateOptions DocumentKeys(const config::Profile& profile, const crypto::Ed25519PrivateKey& key,
                                 std::span<const std::uint8_t> pq_key);

// PrintError writes "Error: <text>" to standard error and gives the exit status 1.
int PrintError(std::string_view text);

}  // namespace quorvane::keytool
