/*
 * Keeps the answers of join between runs: the saved settings are read, the command line is laid
 * over them, and the result is written back. MergeSettings works on its own copy, so join.json
 * stays as it was until the caller passes the result to SaveJoinSettings.
 */
#include "internal/gaiax/join_settings.h"

#include "internal/gaiax/wallet.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {

namespace fs = std::filesystem;

JoinSettings LoadSettings(const fs::path& path) {
  JoinSettings settings;
  auto text = files::ReadFile(path);
  if (!text) {
    return settings;
  }
  if (auto parsed = json::Parse(*text)) {
    (void)json::DecodeInto(*parsed, settings);  // a field that does not decode leaves what was read before it
  }
  return settings;
}

errors::Result<fs::path> JoinSettingsPath(std::string_view did) {
  // Asking for the path can itself rename folders, because WalletFolder settles what an earlier
  // release left.
  auto folder = WalletFolder(Root(), did);
  if (!folder) {
    return std::unexpected(std::move(folder.error()));
  }
  return *folder / kJoinSettingsFile;
}

errors::Status SaveJoinSettings(const fs::path& path, const JoinSettings& settings) {
  if (auto made = files::MkdirAll(path.parent_path(), 0700); !made) {
    return made;
  }
  return files::WriteFileAtomic(path, json::WriteIndented(json::Encode(settings)) + "\n", 0600);
}

JoinSettings MergeSettings(JoinSettings s, const SettingFlags& f, std::string_view default_house) {
  if (f.legal_name) {
    s.legal_name = *f.legal_name;
  }
  if (f.registration) {
    s.registration = *f.registration;
  }
  if (f.locality) {
    s.locality = *f.locality;
  }
  if (f.registry) {
    // Compared before the new value is stored: an application id belongs to one registry, so
    // naming the saved registry again keeps it and naming another clears it.
    if (*f.registry != s.registry) {
      s.application_id.clear();
    }
    s.registry = *f.registry;
  }
  if (f.email) {
    s.email = *f.email;
  }
  if (f.country) {
    // Only the flag is upper-cased ("ca" becomes "CA"); a saved country stays as it was read.
    s.country = text::ToUpperASCII(*f.country);
  } else if (s.country.empty()) {
    s.country = "CA";
  }
  if (f.clearing_house) {
    s.clearing_house = *f.clearing_house;
  } else if (s.clearing_house.empty()) {
    s.clearing_house = std::string(default_house);
  }
  return s;
}

}  // namespace quorvane::gaiax
