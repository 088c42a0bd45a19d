// The key backup archive: one profile's key folder packed as a gzip-compressed tar file under the keys
// folder's backup folder, made before keys are replaced or removed and once more after an installation.
//
// For keys folder D and profile P the archive is D/backup/quorvane_profile_backup_<YYYYmmdd_HHMMSS>.tar.gz
// (local time), mode 0600: it holds private keys. It is written under a temporary name in that folder and takes
// its name only when complete, so that a failed backup leaves no archive. An archive is never replaced: another
// backup within the same second is named with "_2", "_3", ... before ".tar.gz". Entries follow a walk of D/P in lexical order: "P", then "P/<path>" for each folder and
// regular file below it, each header taken from the entry itself without following links (type, permission
// bits, size, modification time; folders without a trailing "/"). The top-level folder "archive" and all below
// it are left out, and so is anything that is neither a folder nor a regular file (a link, a pipe, a device):
// nothing from outside the profile folder can land in a backup.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/setup/key_archive.h"

namespace quorvane::setup {

inline constexpr std::string_view kBackupDirName = "backup";
inline constexpr std::string_view kBackupArchivedDir = kKeyArchiveDir;  // the rotations' copies stay out
inline constexpr mode_t kBackupFileMode = 0600;
inline constexpr mode_t kKeyDirMode = 0700;

struct BackupOptions {
  // The moment that names the archive; empty: now.
  std::function<std::chrono::system_clock::time_point()> now;
  // Opens a regular file of the walk for reading, given its folder's descriptor and its name: a descriptor,
  // or -1 with errno set. Empty: openat without following a link. (Tests make a file unreadable with it.)
  std::function<int(int dir_fd, const char* name)> open_file;
};

// The start of the temporary name of an archive being written in the backup folder, which ends in ".tmp":
// files::TempFileName of the archive's first name (".quorvane_profile_backup_<stamp>.tar.gz.<number>.tmp"),
// or, left by an earlier release, this prefix, six random characters and ".tmp".
inline constexpr std::string_view kBackupTempPrefix = ".quorvane_profile_backup_";

// RemoveBackupLeftovers removes from keys_dir/backup the temporary files of backups that no writer holds
// (a backup killed before its archive took its name: a copy of private keys nobody would remove) and gives
// their paths.
std::vector<std::filesystem::path> RemoveBackupLeftovers(const std::filesystem::path& keys_dir);

// CheckProfileName refuses a profile name that is not one plain folder name below the keys folder (empty,
// ".", "..", holding "/", "\\" or a NUL: config::IsFolderName) or that is "backup", the archives' own folder.
// It is the rule for every path built from a profile name of config.json: keys/, user/, public/, archives.
errors::Status CheckProfileName(std::string_view profile);

// CreateBackup archives keys_dir/profile and gives the archive's path. Failures: the CheckProfileName refusal,
// "key directory not found: <D/P>" (nothing made), "failed to create backup directory", "failed to create
// backup file" and "backup archive creation failed" (nothing of the archive stays), each with its cause. The
// key folder is never changed.
errors::Result<std::filesystem::path> CreateBackup(const std::filesystem::path& keys_dir, std::string_view profile,
                                                   const BackupOptions& options = {});

}  // namespace quorvane::setup
