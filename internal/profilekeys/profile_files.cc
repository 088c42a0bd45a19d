/*
 * Shared groundwork for commands that change a profile's keys or document. LoadProfileContext
 * settles which profile is meant; DocumentPath and OwnsDocument then say where its document lies
 * and whether it may change it, and ReadOwnDocument reads it and checks whose it is. After a
 * change, SerializeDocument and WriteDocument put the new text on disk, and DocumentKeys gathers
 * what the signature needs, with the PQ key from LoadPQKey if there is one.
 */
#include "internal/profilekeys/profile_files.h"

#include <openssl/crypto.h>

#include <ostream>
#include <utility>

#include "internal/console/safe_text.h"
#include "internal/didcore/document_file.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/backup.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::profilekeys {

namespace fs = std::filesystem;

errors::Result<ProfileContext> LoadProfileContext(const fs::path& home, std::string_view profile_name) {
  ProfileContext out{.home = home};
  auto cfg = config::Load(out.home / config::kConfigFileName);
  if (!cfg) {
    return std::unexpected(std::move(cfg.error()));
  }
  auto found = config::FindProfile(*cfg, profile_name);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  // The name becomes the key folder, its archives and an individual's document folder.
  if (auto plain = setup::CheckProfileName(found->name); !plain) {
    return std::unexpected(std::move(plain.error()));
  }
  out.config = *std::move(cfg);
  out.name = std::move(found->name);
  out.profile = std::move(found->profile);
  return out;
}

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
  if (this != &other) {
    // The old key must be cleared before the move, which would otherwise release its buffer with
    // the key still in it. The test above keeps a self-assignment from wiping the key it should
    // keep.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes = std::move(other.bytes);
  }
  return *this;
}

WipedBytes::~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

WipedBytes LoadPQKey(const config::Profile& profile, std::string_view warning, std::ostream& err) {
  // Both the id and the path are needed; a profile with just one of them counts as having no PQ
  // key, and no warning is written.
  if (profile.pq_key_id.empty() || profile.pq_private_key_path.empty()) {
    return {};
  }
  auto loaded = pemio::LoadPQPrivateKey(profile.pq_private_key_path);
  if (!loaded) {
    err << console::Sprintf(warning, loaded.error()) << std::flush;
    return {};
  }
  return WipedBytes(*std::move(loaded));
}

std::string_view KeyFragment(std::string_view id) {
  // The last "#" decides: "did:web:example.com#key-1" gives "key-1", and an id that ends in "#"
  // gives an empty text. The result is a view into the caller's text, which must outlive it.
  const std::size_t hash = id.rfind('#');
  return hash == std::string_view::npos ? id : id.substr(hash + 1);
}

fs::path DocumentPath(const fs::path& home, std::string_view profile_name, const config::Profile& profile) {
  if (profile.key_type == "individual") {
    return home / "user" / std::string(profile_name) / config::kDocumentFileName;
  }
  return home / config::kDocumentFileName;
}

bool OwnsDocument(const config::Profile& profile) {
  return profile.key_type == "individual" || profile.key_type == "org" || profile.key_id == "active";
}

errors::Result<OwnDocument> ReadOwnDocument(const fs::path& path, std::string_view profile_name,
                                            const config::Profile& profile) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  auto doc = didcore::ParseDIDDocument(*bytes);
  if (!doc) {
    return errors::FailWrap(std::move(doc.error()), console::Sprintf("invalid %s", path));
  }
  // Keeps a command from changing and signing a document that belongs to another DID but lies at
  // this path.
  if (doc->id != profile.did) {
    return errors::Fail(
        console::Sprintf("%s is %s, but profile '%s' is %s", path, doc->id, profile_name, profile.did));
  }
  return OwnDocument{path, *std::move(bytes), *std::move(doc)};
}

errors::Result<std::string> SerializeDocument(const didcore::DIDDocument& doc) {
  return didcore::DocumentFileBytes(doc);
}

errors::Status WriteDocument(const fs::path& path, std::string_view bytes) {
  return files::WriteFileAtomic(path, bytes, config::kDocumentMode);
}

vrfy::CreateOptions DocumentKeys(const config::Profile& profile, const crypto::Ed25519PrivateKey& key,
                                 std::span<const std::uint8_t> pq_key) {
  vrfy::CreateOptions options{
      .did = profile.did,
      .key_id = profile.key_id,
      .private_key = key,
      .file_name = std::string(config::kDocumentFileName),
      .mime_type = "application/json",
  };
  // The PQ key id goes in only together with the key's bytes, so a profile whose PQ key did not
  // load is signed for with Ed25519 alone.
  if (!pq_key.empty()) {
    options.pq_key_id = profile.pq_key_id;
    options.pq_private_key = pq_key;
  }
  return options;
}

}  // namespace quorvane::profilekeys
