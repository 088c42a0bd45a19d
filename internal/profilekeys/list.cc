/*
 * Builds one row per configured profile from three sources: config.json, the did.json of the home
 * directory and the profile's archive folders. The configuration must load and every name must
 * pass its check before a folder is looked at. The document is optional, and what it would tell
 * stays at its defaults without it.
 */
#include "internal/profilekeys/list.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/didcore/document.h"
#include "internal/profilekeys/profile_files.h"
#include "internal/setup/backup.h"
#include "internal/setup/key_archive.h"
#include "platform/files/files.h"
#include "platform/text/time.h"

namespace quorvane::profilekeys {
namespace {

namespace fs = std::filesystem;

// CountArchives counts the folders inside `folder`; 0 when it cannot be read.
int CountArchives(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  int count = 0;
  // A folder that cannot be opened gives the end iterator, so the count is 0; an error midway ends
  // the loop with what was counted so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // An error code apart from the loop's: an entry whose type cannot be read is passed over and
    // does not end the count.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      ++count;
    }
  }
  return count;
}

// KeyAge is the age in days of the key the document's last method of `key_id` with a readable creation
// time was made.
std::optional<std::int64_t> KeyAge(const didcore::DIDDocument& doc, std::string_view key_id, const text::Time& now) {
  std::optional<std::int64_t> out;
  for (const didcore::VerificationMethod& vm : didcore::Items(doc.verification_method)) {
    if (KeyFragment(vm.id) != key_id || vm.created.empty()) {
      continue;
    }
    auto created = text::ParseRFC3339(vm.created);
    if (!created) {
      continue;
    }
    // The division drops the part of a day: 47 hours give 1, and 23 hours give 0.
    out = static_cast<std::int64_t>(now.Sub(*created) / std::chrono::hours(24));
  }
  return out;
}

int Retired(const didcore::DIDDocument& doc, std::string_view key_id) {
  int retired = 0;
  for (const didcore::VerificationMethod& vm : doc.key_history) {
    if (KeyFragment(vm.id) == key_id) {
      ++retired;
    }
  }
  return retired;
}

}  // namespace

errors::Result<std::vector<ProfileKeys>> ListProfiles(const fs::path& home) {
  auto cfg = config::Load(home / config::kConfigFileName);
  if (!cfg) {
    return std::unexpected(std::move(cfg.error()));
  }
  // One name that fails stops the whole listing, before any name is joined into a path below.
  for (const auto& [name, profile] : cfg->profiles) {
    if (auto plain = setup::CheckProfileName(name); !plain) {
      return std::unexpected(std::move(plain.error()));
    }
  }
  std::optional<didcore::DIDDocument> doc;
  if (auto bytes = files::ReadFile(home / config::kDocumentFileName)) {
    if (auto parsed = didcore::ParseDIDDocument(*bytes)) {
      doc = std::move(*parsed);
    }
  } else if (!errors::IsNotExist(bytes.error())) {
    return std::unexpected(std::move(bytes.error()));
  }
  // Taken once, so that all the rows measure their age against the same moment.
  const text::Time now = text::Time::Now();
  std::vector<ProfileKeys> out;
  for (const auto& [name, profile] : cfg->profiles) {  // ordered by name, byte for byte
    ProfileKeys row{.name = name,
                    .key_type = profile.key_type,
                    .did = profile.did,
                    .active = name == cfg->active_profile,
                    .archives = CountArchives(config::KeyFolder(home, name) / setup::kKeyArchiveDir)};
    // Without a document the age stays unset and the retired count 0, while the row itself is
    // still listed.
    if (doc) {
      row.age_days = KeyAge(*doc, profile.key_id, now);
      row.retired = Retired(*doc, profile.key_id);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorvane::profilekeys
