// Where a profile's keys lie in the home: the folder "keys" beside config.json, one folder per profile under
// it, and the six files of a key set with the modes they are written with. Every reader and writer of a key
// folder names it through these, so its layout is said once.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <string_view>

namespace quorvane::config {

inline constexpr std::string_view kKeysDirName = "keys";

// One file of a key set; the six are always handled in the order of kKeyFiles.
struct KeyFile {
  std::string_view name;
  mode_t mode;
};
inline constexpr KeyFile kSigningKey{"signing.pem", 0600};
inline constexpr KeyFile kSigningPublic{"signing.pub", 0644};
inline constexpr KeyFile kEncryptionKey{"encryption.pem", 0600};
inline constexpr KeyFile kEncryptionPublic{"encryption.pub", 0644};
inline constexpr KeyFile kPQKey{"signing_pq.pem", 0600};  // raw packed ML-DSA-44, no PEM
inline constexpr KeyFile kPQPublic{"signing_pq.pub", 0644};
inline constexpr std::array<KeyFile, 6> kKeyFiles = {kSigningKey,       kSigningPublic, kEncryptionKey,
                                                     kEncryptionPublic, kPQKey,         kPQPublic};

// The folder inside a key folder where each rotation keeps a copy of the keys it replaced, one folder per
// rotation named by its time (YYYYMMDD_hhmmss, then "_2", "_3", ... within one second).
inline constexpr std::string_view kKeyArchiveDirName = "archive";

// A profile's DID document and how it is written.
inline constexpr std::string_view kDocumentFileName = "did.json";
inline constexpr mode_t kDocumentMode = 0644;

// KeysDir is the folder of every profile's keys in `home`.
inline std::filesystem::path KeysDir(const std::filesystem::path& home) { return home / kKeysDirName; }
// KeyFolder is the folder of one profile's keys; `profile` is one folder name (the caller has checked it).
inline std::filesystem::path KeyFolder(const std::filesystem::path& home, std::string_view profile) {
  return KeysDir(home) / profile;
}

// The staging folder of a change of a profile's keys (a rotation, an addition, a shared profile's
// installation) inside its key folder, and the journal whose presence says its files are being moved into
// place (or a writer ended midway through the moves).
inline constexpr std::string_view kStagingDirName = ".rotation";
inline constexpr std::string_view kStagingJournalName = "journal.json";

}  // namespace quorvane::config
