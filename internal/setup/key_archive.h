// Key archives: the copies of a profile's key files that a rotation keeps before it replaces them. Each
// rotation has a folder of its own under <key folder>/archive, named by the rotation's local time
// (YYYYMMDD_hhmmss) and, for a second and a third rotation within the same second, "_2", "_3", and so on: a
// folder is never reused, so no rotation overwrites the copies of another. quorvane-keytool and the
// setup program's shared-profile rotation both archive through here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/key_folder.h"
#include "platform/errors/errors.h"
#include "platform/text/time.h"

namespace quorvane::setup {

inline constexpr std::string_view kKeyArchiveDir = config::kKeyArchiveDirName;
inline constexpr mode_t kArchivedKeyMode = 0600;  // public keys too: the folder is a private store

// KeyArchiveStamp is `when` in local time as archive folders are named: YYYYMMDD_hhmmss.
std::string KeyArchiveStamp(const text::Time& when);

// KeyFileCopy is one key file as read; its bytes are wiped when it goes.
struct KeyFileCopy {
  std::string name;
  std::string bytes;

  KeyFileCopy(std::string n, std::string b) : name(std::move(n)), bytes(std::move(b)) {}
  KeyFileCopy(KeyFileCopy&&) = default;
  KeyFileCopy& operator=(KeyFileCopy&&) = default;
  ~KeyFileCopy();
};

// ReadKeyFiles reads each of `names` in `folder` that exists, in that order (a profile without an ML-DSA-44
// pair has four). One that exists and cannot be read fails with the read's error: replacing it would lose it.
errors::Result<std::vector<KeyFileCopy>> ReadKeyFiles(const std::filesystem::path& folder,
                                                      std::span<const std::string_view> names);

// WriteKeyCopies writes the copies into `dir`, made (0700) when it is missing, each with kArchivedKeyMode;
// `wrote`, when given, is told after each copy.
errors::Status WriteKeyCopies(const std::filesystem::path& dir, const std::vector<KeyFileCopy>& copies,
                              const std::function<void()>& wrote = {});

// MakeKeyArchive makes a new folder (0700) for one rotation's copies under key_folder/archive: the stamp's
// name, or the first of its "_2", "_3", ... that does not exist yet.
errors::Result<std::filesystem::path> MakeKeyArchive(const std::filesystem::path& key_folder, std::string_view stamp);

// FreeKeyArchive is the folder MakeKeyArchive or PlaceKeyArchive would take for the stamp now.
std::filesystem::path FreeKeyArchive(const std::filesystem::path& key_folder, std::string_view stamp);

// PlaceKeyArchive moves a finished folder of copies (made elsewhere on the same file system) into
// key_folder/archive under the stamp's first free name in the same way, never over a folder that is there.
errors::Result<std::filesystem::path> PlaceKeyArchive(const std::filesystem::path& copies,
                                                      const std::filesystem::path& key_folder, std::string_view stamp);

// ArchiveKeyFiles copies every one of `names` that exists in key_folder into a new archive folder of the
// stamp and gives that folder. Every key file is read before the folder is made; a failure names the file
// ("archiving <path>: ...") or the folder, and a key file that cannot be read leaves no folder behind.
errors::Result<std::filesystem::path> ArchiveKeyFiles(const std::filesystem::path& key_folder,
                                                      std::span<const std::string_view> names, std::string_view stamp);

}  // namespace quorvane::setup
