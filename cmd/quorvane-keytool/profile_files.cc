/*
 * Carries the steps the key tool's commands share around one profile: resolving its name to a
 * checked context, locating and reading its DID document, asking for consent, and serializing,
 * writing and signing the result. The loading steps print their own error and return an empty
 * optional, so a caller has only to stop, while writing and signing hand the error back unprinted.
 * The sidecar hashes the file on disk, so a changed document must be written before it is signed.
 */
#include "cmd/quorvane-keytool/profile_files.h"

#include <openssl/crypto.h>

#include <cctype>
#include <iostream>
#include <utility>

#include "internal/console/ask.h"
#include "internal/console/error_line.h"
#include "internal/console/prompt.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/backup.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::keytool {

namespace fs = std::filesystem;

std::optional<ProfileContext> LoadProfileContext(std::string_view profile_name) {
  ProfileContext out{.home = config::QuorvaneDir()};
  auto cfg = config::Load(out.home / config::kConfigFileName);
  if (!cfg) {
    PrintError(cfg.error().Text());
    return std::nullopt;
  }
  auto found = config::FindProfile(*cfg, profile_name);
  if (!found) {
    PrintError(found.error().Text());
    return std::nullopt;
  }
  // The name becomes the key folder, its archives and an individual's document folder.
  if (auto plain = setup::CheckProfileName(found->name); !plain) {
    PrintError(plain.error().Text());
    return std::nullopt;
  }
  out.config = *std::move(cfg);
  // From here on the name is the one found in the configuration, not the argument, which may have
  // been an e-mail address or key id. Folder paths must be built from this one, as it is the one
  // that was checked.
  out.name = std::move(found->name);
  out.profile = std::move(found->profile);
  return out;
}

// A key that fails to load does not stop the command. The caller sees the same empty result as for
// a profile without such a key, and only the printed warning tells the two apart.
std::vector<std::uint8_t> LoadPQKey(const config::Profile& profile, std::string_view warning) {
  if (profile.pq_key_id.empty() || profile.pq_private_key_path.empty()) {
    return {};
  }
  auto loaded = pemio::LoadPQPrivateKey(profile.pq_private_key_path);
  if (!loaded) {
    std::cerr << console::Sprintf(warning, loaded.error()) << std::flush;
    return {};
  }
  return *std::move(loaded);
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. The guard holds a reference, so declare it after the vector it wipes; it clears what the
// vector holds at that moment, not buffers left behind by an earlier reallocation.
WipeOnExit::~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// For example, "did:web:acme.example#hr" gives "hr", a bare "hr" gives itself, and an id ending in
// "#" gives an empty text. The result is a view into `id`, so it must not outlive that string.
std::string_view KeyFragment(std::string_view id) {
  const std::size_t hash = id.rfind('#');
  return hash == std::string_view::npos ? id : id.substr(hash + 1);
}

// The name must have passed setup::CheckProfileName: joining does not confine it, since ".." would
// climb out of keys/ and an absolute path would replace the home directory altogether.
fs::path KeyFolder(const fs::path& home, std::string_view profile_name) {
  return home / "keys" / std::string(profile_name);
}

// An org profile "acme" and a department "hr" both get the home directory's did.json, so having a
// path here does not mean the profile may change the file; OwnsDocument decides that.
fs::path DocumentPath(const fs::path& home, std::string_view profile_name, const config::Profile& profile) {
  if (profile.key_type == "individual") {
    return home / "user" / std::string(profile_name) / kDocumentName;
  }
  return home / kDocumentName;
}

bool OwnsDocument(const config::Profile& profile) {
  return profile.key_type == "individual" || profile.key_type == "org" || profile.key_id == "active";
}

std::optional<OwnDocument> ReadOwnDocument(const fs::path& path, std::string_view profile_name,
                                           const config::Profile& profile) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    PrintError(bytes.error().Text());
    return std::nullopt;
  }
  auto doc = didcore::ParseDIDDocument(*bytes);
  if (!doc) {
    PrintError(console::Sprintf("invalid %s: %v", path, doc.error()));
    return std::nullopt;
  }
  // Without this exact comparison a command could go on to change and sign a document that
  // describes another DID.
  if (doc->id != profile.did) {
    PrintError(console::Sprintf("%s is %s, but profile '%s' is %s", path, doc->id, profile_name, profile.did));
    return std::nullopt;
  }
  // The raw bytes are kept beside the parsed form because serializing again need not reproduce
  // them, for instance when the file was indented differently.
  return OwnDocument{path, *std::move(bytes), *std::move(doc)};
}

bool Confirm(std::string_view question) {
  // Only the first word counts and it must be the single letter, so "y please" confirms while
  // "yes" cancels.
  static constexpr std::string_view kYes[] = {"y"};
  if (console::AskYesNo(std::cout, question, {.words = kYes, .first_word = true})) {
    return true;
  }
  std::cout << "Cancelled.\n" << std::flush;
  return false;
}

// The closing line feed is part of the file, so it counts in the document's size and in its hash.
std::string SerializeDocument(const didcore::DIDDocument& doc) {
  return didcore::MarshalDIDDocument(doc, /*indent=*/true) + "\n";
}

errors::Status WriteDocument(const fs::path& path, std::string_view bytes) {
  return files::WriteFileAtomic(path, bytes, kDocumentMode);
}

errors::Result<vrfy::VrfyDocument> MakeDocumentSidecar(const config::Profile& profile,
                                                       const crypto::Ed25519PrivateKey& key,
                                                       std::span<const std::uint8_t> pq_key, const fs::path& path,
                                                       std::size_t size) {
  // The hash is taken from the file but the size is the caller's, so `path` must already hold the
  // final document and `size` must be its length in bytes.
  auto hash = crypto::HashFile(path);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  vrfy::CreateOptions options{
      .did = profile.did,
      .key_id = profile.key_id,
      .private_key = key,
      .document_hash = *hash,
      .file_name = std::string(kDocumentName),
      .file_size = static_cast<std::int64_t>(size),
      .mime_type = "application/json",
      .timestamp = text::Time::Now().UTC().FormatRFC3339Micro(),
  };
  // The key id and the key are set together or not at all; with an empty pq_key the options carry
  // the Ed25519 key alone.
  if (!pq_key.empty()) {
    options.pq_key_id = profile.pq_key_id;
    options.pq_private_key = pq_key;
  }
  return vrfy::Create(options);
}

// Returning the status lets a command fail in one statement, "return PrintError(...)"; the
// functions above that return an optional ignore it.
int PrintError(std::string_view text) {
  console::PrintErrorText(text);
  return 1;
}

}  // namespace quorvane::keytool
