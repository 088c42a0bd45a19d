/*
 * Deletes the temporary files that interrupted writers left in a home and reports what went.
 * RemoveLeftovers visits the home itself, then the folders one level below three parents, then the
 * key backups, gathering the paths in one list. IsLeftoverName decides which names qualify, and
 * RemoveUnheldFiles spares files that a writer still holds.
 */
#include "internal/setup/leftovers.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/setup/backup.h"
#include "platform/files/atomic_file.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

// The files of the home that are replaced through a temporary file: config.json, the DID documents with
// their sidecars, histories and the copies a pull keeps, and the key files.
constexpr std::array<std::string_view, 9> kHomeFiles = {
    "config.json",        "config.json.backup",        "did.json",
    "did.json.backup",    "did.json.vrfy",             "did.json.vrfy.backup",
    "did.json.vrfy.log",  "did.json.vrfy.log.backup",  "did.json.vrfy.log.server",
};

bool IsLeftoverName(std::string_view entry) {
  const auto of = [entry](std::string_view name) { return files::IsTempFileOf(entry, name); };
  // One name list serves all the folders, so a key file's temporary copy is matched in the home
  // itself too.
  return std::ranges::any_of(kHomeFiles, of) ||
         std::ranges::any_of(config::kKeyFiles, [&](const config::KeyFile& key) { return of(key.name); });
}

void RemoveIn(const fs::path& folder, std::vector<fs::path>& removed) {
  for (const std::string& name : files::RemoveUnheldFiles(folder, IsLeftoverName)) {
    removed.push_back(folder / name);
  }
}

}  // namespace

std::vector<fs::path> RemoveLeftovers(const fs::path& home) {
  std::vector<fs::path> removed;
  RemoveIn(home, removed);
  for (const fs::path& parent : {home / "public", home / "user", config::KeysDir(home)}) {
    std::error_code ec;
    // A parent that cannot be opened sets ec and gives an empty range, so a home without that
    // folder is passed over.
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
      std::error_code inner;
      // The backup folder is skipped because RemoveBackupLeftovers handles the key backups after
      // the loop.
      if (entry.is_directory(inner) && entry.path().filename() != kBackupDirName) {
        RemoveIn(entry.path(), removed);
      }
    }
  }
  for (fs::path& path : RemoveBackupLeftovers(config::KeysDir(home))) {
    removed.push_back(std::move(path));
  }
  return removed;
}

void SweepLeftovers(const fs::path& home, std::ostream& out) {
  // The removals are all done before the first line is printed.
  for (const fs::path& path : RemoveLeftovers(home)) {
    out << console::Sprintf("  Removed %s, left by an interrupted run\n", path) << std::flush;
  }
}

}  // namespace quorvane::setup
