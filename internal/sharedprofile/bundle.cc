// Making a bundle from a key folder and signing it.
#include <algorithm>

#include "internal/crypto/sha256.h"
#include "internal/sharedprofile/sharedprofile.h"
#include "platform/files/files.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::sharedprofile {

// The name becomes a folder under keys_dir and the last part of the DID. Without "/" or "." in the
// allowed set it stays a single path component; upper case is refused, and 64 bytes is the longest
// accepted.
bool ValidProfileName(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string DocumentName(std::string_view profile) { return std::string(profile) + std::string(kDocumentSuffix); }

// Checks the name before building a path or DID from it; org_did, key_version, display_name and
// emails are taken as given. For the name "sales" and org_did X, the DID is X:public:sales and the
// key ids are "sales" and "sales-encrypt".
errors::Result<Profile> Load(const std::filesystem::path& keys_dir, std::string_view name, std::string_view org_did,
                             std::int64_t key_version, std::string_view display_name,
                             const std::vector<std::string>& emails) {
  if (!ValidProfileName(name)) {
    return errors::Failf("invalid profile name %q", name);
  }
  Profile p{.format = std::string(kFormat),
            .org = std::string(org_did),
            .profile = std::string(name),
            .did = std::string(org_did) + ":public:" + std::string(name),
            .key_version = key_version,
            .display_name = std::string(display_name),
            .emails = emails,
            .keys = {},
            .config = {.key_type = std::string(kKeyType),
                       .key_id = std::string(name),
                       .encrypt_key_id = std::string(name) + "-encrypt"}};
  const std::filesystem::path dir = keys_dir / name;
  // These files go in as the text read, and the first one that fails to read ends the load.
  for (std::string_view file : kRequiredFiles) {
    auto text = files::ReadFile(dir / file);
    if (!text) {
      return errors::FailWrap(std::move(text.error()), "shared profile key missing: " + std::string(file));
    }
    p.keys.emplace(file, std::move(*text));
  }
  int pq_found = 0;
  // The post-quantum pair is optional. Its files are stored as base64 so that they fit in JSON
  // strings, and KeyBytes decodes them again by file name.
  for (std::string_view file : kPQFiles) {
    if (auto bytes = files::ReadFile(dir / file)) {
      p.keys.emplace(file, text::Base64Encode(*bytes));
      ++pq_found;
    }
  }
  // Half a pair is refused. With none found pq_key_id stays unset, and with two it becomes the
  // name plus "-pq", as in "sales-pq".
  if (pq_found == 1) {
    return errors::Fail("shared profile has an incomplete post-quantum key pair");
  }
  if (pq_found == 2) {
    p.config.pq_key_id = std::string(name) + "-pq";
  }
  return p;
}

errors::Result<Sealed> Sign(const Profile& profile, const Signer& signer) {
  // The compact writer escapes "<", ">" and "&" as the rest of the system's files do; `keys` is a sorted map.
  std::string doc_bytes = json::WriteCompact(json::Encode(profile));
  // The digest, file_size and the returned doc_bytes all come from this one string. Whoever stores
  // the document must write these bytes unchanged: encoding the profile again with other spacing
  // or escaping would no longer match the signed hash.
  auto digest = crypto::Sha256(doc_bytes);
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  auto sidecar = vrfy::Create({.did = signer.did,
                               .key_id = signer.key_id,
                               .private_key = signer.private_key,
                               .document_hash = crypto::HexLower(*digest),
                               .file_name = DocumentName(profile.profile),
                               .file_size = static_cast<std::int64_t>(doc_bytes.size()),
                               .mime_type = "application/json",
                               .timestamp = text::Time::Now().FormatRFC3339Micro(),
                               .reason = std::string(kSignReason),
                               .pq_key_id = signer.pq_key_id,
                               .pq_private_key = signer.pq_private_key});
  if (!sidecar) {
    return std::unexpected(std::move(sidecar.error()));
  }
  // doc_bytes is moved only here, after its hash and size have been taken. The result carries the
  // signer too, private keys included, so it is more than the publishable document and sidecar.
  return Sealed{.profile = profile, .doc_bytes = std::move(doc_bytes), .vrfy = std::move(*sidecar), .signer = signer};
}

// Undoes the encoding Load chose for each file: the two post-quantum names are decoded from
// base64, and the text under any other name, known or not, is returned byte for byte.
errors::Result<std::vector<std::uint8_t>> KeyBytes(std::string_view file_name, std::string_view text) {
  if (file_name == kSigningPQPem || file_name == kSigningPQPub) {
    auto bytes = text::Base64Decode(text);
    if (!bytes) {
      return errors::FailWrap(errors::New(bytes.error().Text()), "bundle " + std::string(file_name) + " is not base64");
    }
    return std::move(*bytes);
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace quorvane::sharedprofile
