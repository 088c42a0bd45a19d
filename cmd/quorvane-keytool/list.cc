// The list command: every profile with the age of its signing key and its key archives.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "cmd/quorvane-keytool/keytool.h"
#include "cmd/quorvane-keytool/profile_files.h"
#include "internal/console/safe_text.h"
#include "internal/setup/backup.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::keytool {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDIDShown = 30;

std::string Rule() {
  std::string out;
  for (int i = 0; i < 70; ++i) {
    out += "\u2500";
  }
  return out;
}

// CountArchives counts the folders inside `folder`; 0 when it cannot be read.
int CountArchives(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  int count = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      ++count;
    }
  }
  return count;
}

std::string KeyAgeText(const didcore::DIDDocument* doc, std::string_view key_id, const text::Time& now) {
  std::string out = "unknown";
  if (doc == nullptr) {
    return out;
  }
  for (const didcore::VerificationMethod& vm : didcore::Items(doc->verification_method)) {
    if (KeyFragment(vm.id) != key_id || vm.created.empty()) {
      continue;
    }
    auto created = text::ParseRFC3339(vm.created);
    if (!created) {
      continue;
    }
    const auto days = now.Sub(*created) / std::chrono::hours(24);
    out = days == 0 ? "today" : days == 1 ? "1 day" : console::Sprintf("%d days", days);
  }
  return out;
}

std::string ArchiveText(const didcore::DIDDocument* doc, std::string_view key_id, int archives) {
  std::string out = std::to_string(archives);
  if (doc == nullptr) {
    return out;
  }
  int retired = 0;
  for (const didcore::VerificationMethod& vm : doc->key_history) {
    if (KeyFragment(vm.id) == key_id) {
      ++retired;
    }
  }
  if (retired > 0) {
    out += console::Sprintf(" (%d hist)", retired);
  }
  return out;
}

std::string ShortDID(std::string_view did) {
  if (did.size() <= kDIDShown) {
    return std::string(did);
  }
  return std::string(did.substr(0, kDIDShown)) + "...";
}

}  // namespace

int RunList() {
  const fs::path home = config::QuorvaneDir();
  auto cfg = config::Load(home / config::kConfigFileName);
  if (!cfg) {
    return PrintError(cfg.error().Text());
  }
  // Each name becomes a key folder whose archives are counted; one that leaves keys/ is not looked into.
  for (const auto& [name, profile] : cfg->profiles) {
    if (auto plain = setup::CheckProfileName(name); !plain) {
      return PrintError(plain.error().Text());
    }
  }
  // No document, or one that does not parse, leaves the ages unknown; one that is there and cannot be read
  // (a pipe or a device in its place, say) is a damaged home, said as such.
  std::optional<didcore::DIDDocument> doc;
  if (auto bytes = files::ReadFile(home / kDocumentName)) {
    if (auto parsed = didcore::ParseDIDDocument(*bytes)) {
      doc = std::move(*parsed);
    }
  } else if (!errors::IsNotExist(bytes.error())) {
    return PrintError(bytes.error().Text());
  }
  const didcore::DIDDocument* shown = doc ? &*doc : nullptr;
  const text::Time now = text::Time::Now();

  const std::string rule = Rule();
  std::cout << "Quorvane Key Profiles\n"
            << rule << "\n"
            << console::Sprintf("  %-16s %-12s %-10s %-12s %s\n", "PROFILE", "KEY TYPE", "AGE", "ARCHIVED", "DID")
            << rule << "\n";
  // The profiles map is ordered by name, byte for byte.
  for (const auto& [name, profile] : cfg->profiles) {
    const int archives = CountArchives(KeyFolder(home, name) / "archive");
    std::cout << console::Sprintf("  %-16s %-12s %-10s %-12s %s%s\n", name, profile.key_type,
                                  KeyAgeText(shown, profile.key_id, now), ArchiveText(shown, profile.key_id, archives),
                                  ShortDID(profile.did), name == cfg->active_profile ? " *" : "");
  }
  std::cout << rule << "\n"
            << console::Sprintf("  (* = active profile)  Total profiles: %d\n", cfg->profiles.size()) << std::flush;
  return 0;
}

}  // namespace quorvane::keytool
