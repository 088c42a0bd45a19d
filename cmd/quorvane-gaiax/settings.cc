/*
 * Loads, merges and saves the answers of join. Loading never fails: what cannot be read stays at
 * its default. Merging lays the flags over the saved values, and saving reports trouble as a
 * warning, so a run does not stop over this file.
 */
#include "cmd/quorvane-gaiax/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"

namespace quorvane::gaiaxcli {

namespace fs = std::filesystem;

namespace {

// MakeFolders creates the missing folders of `dir`, each 0700.
errors::Status MakeFolders(const fs::path& dir) {
  fs::path so_far;
  for (const fs::path& part : dir) {
    so_far /= part;
    // Walks from the root down, since mkdir makes one level at a time. A level that exists already
    // is passed over and keeps its mode.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errors::PathError("mkdir", so_far.native(), errno));
    }
  }
  return {};
}

}  // namespace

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

void SaveSettings(const fs::path& path, const JoinSettings& settings) {
  errors::Status saved = MakeFolders(path.parent_path());
  // The write is tried only when the folders are there, so the warning names the first failure.
  if (saved) {
    saved = files::WriteFileAtomic(path, json::WriteIndented(json::Encode(settings)) + "\n", 0600);
  }
  if (!saved) {
    std::cout << "Warning: could not save " << path.native() << ": " << saved.error().Text() << "\n";
  }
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
    // An application id belongs to the registry that gave it, so naming a different registry drops
    // it; repeating the saved one keeps it.
    if (*f.registry != s.registry) {
      s.application_id.clear();
    }
    s.registry = *f.registry;
  }
  if (f.email) {
    s.email = *f.email;
  }
  // The flag "ca" is stored as "CA"; without a flag a saved country stays, and the default fills
  // only an empty one.
  if (f.country) {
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

}  // namespace quorvane::gaiaxcli
