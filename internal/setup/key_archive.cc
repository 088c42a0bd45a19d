/*
 * Copies key files into a folder that no other archive shares. ArchiveKeyFiles reads the files
 * into memory, makes the folder and writes the copies, while PlaceKeyArchive moves in a folder
 * already filled elsewhere. Both get their name from one loop that tries the stamp and then its
 * numbered forms, letting the file system's refusal decide whether a name is taken. Key bytes
 * travel as KeyFileCopy objects, which wipe themselves when destroyed.
 */
#include "internal/setup/key_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <utility>

#include "internal/setup/backup.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

// ArchiveName is the n-th name of a stamp: the stamp itself, then "<stamp>_2", "<stamp>_3", ...
std::string ArchiveName(std::string_view stamp, int n) {
  return n == 1 ? std::string(stamp) : text::Sprintf("%s_%d", stamp, n);
}

// Takes a new name of the stamp under key_folder/archive: `take` makes the folder at a path or fails with
// errno EEXIST when something is there, and the next name is tried.
template <class Take>
errors::Result<fs::path> TakeArchiveName(const fs::path& key_folder, std::string_view stamp, std::string_view op,
                                         Take take) {
  const fs::path parent = key_folder / kKeyArchiveDir;
  if (auto made = files::MkdirAll(parent, kKeyDirMode); !made) {
    return std::unexpected(std::move(made.error()));
  }
  for (int n = 1;; ++n) {
    const fs::path dir = parent / ArchiveName(stamp, n);
    // Trying is the test: mkdir and a no-replace rename check and take the name in one step, so
    // two rotations in one second cannot both get it. With the stamp and its _2 present, the third
    // round takes _3.
    if (take(dir)) {
      return dir;
    }
    // errno must still be the one `take` left, so no other call may come between. Other errors end
    // the loop, as they could repeat for every name.
    if (errno != EEXIST && errno != ENOTEMPTY) {
      return errors::Fail(errors::PathError(op, dir.native(), errno));
    }
  }
}

}  // namespace

std::string KeyArchiveStamp(const text::Time& when) {
  // Local time repeats when clocks are set back; the numbered names then keep the two archives
  // apart.
  const text::CivilTime c = when.Local().Civil();
  return text::Sprintf("%04d%02d%02d_%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// A plain memset just before the memory is freed could be optimised away.
KeyFileCopy::~KeyFileCopy() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

errors::Result<std::vector<KeyFileCopy>> ReadKeyFiles(const fs::path& folder, std::span<const std::string_view> names) {
  std::vector<KeyFileCopy> out;
  for (std::string_view name : names) {
    auto bytes = files::ReadFile(folder / name);
    if (!bytes) {
      // A missing file is skipped, so the result can be shorter than `names`: match entries by
      // name, not by position.
      if (errors::IsNotExist(bytes.error())) {
        continue;
      }
      return std::unexpected(std::move(bytes.error()));
    }
    out.emplace_back(std::string(name), *std::move(bytes));
  }
  return out;
}

errors::Status WriteKeyCopies(const fs::path& dir, const std::vector<KeyFileCopy>& copies,
                              const std::function<void()>& wrote) {
  if (auto made = files::MkdirAll(dir, kKeyDirMode); !made) {
    return made;
  }
  for (const KeyFileCopy& copy : copies) {
    if (auto written = files::WriteFileAtomic(dir / copy.name, copy.bytes, kArchivedKeyMode); !written) {
      return written;
    }
    if (wrote) {
      wrote();
    }
  }
  return {};
}

errors::Result<fs::path> MakeKeyArchive(const fs::path& key_folder, std::string_view stamp) {
  return TakeArchiveName(key_folder, stamp, "mkdir",
                         [](const fs::path& dir) { return ::mkdir(dir.c_str(), kKeyDirMode) == 0; });
}

fs::path FreeKeyArchive(const fs::path& key_folder, std::string_view stamp) {
  for (int n = 1;; ++n) {
    const fs::path dir = key_folder / kKeyArchiveDir / ArchiveName(stamp, n);
    // This only looks and reserves nothing, so the name can be gone by the time it is used.
    if (!files::EntryExists(dir)) {
      return dir;
    }
  }
}

errors::Result<fs::path> PlaceKeyArchive(const fs::path& copies, const fs::path& key_folder, std::string_view stamp) {
  return TakeArchiveName(key_folder, stamp, "rename", [&copies](const fs::path& dir) {
    // Without RENAME_NOREPLACE, rename would silently replace an empty folder of that name.
    return ::renameat2(AT_FDCWD, copies.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0;
  });
}

errors::Result<fs::path> ArchiveKeyFiles(const fs::path& key_folder, std::span<const std::string_view> names,
                                         std::string_view stamp) {
  std::vector<KeyFileCopy> copies;
  for (std::string_view name : names) {
    // One name per call, so that a failure can be wrapped with the path of the file that caused
    // it.
    auto read = ReadKeyFiles(key_folder, std::span(&name, 1));
    if (!read) {
      return errors::FailWrap(std::move(read.error()), text::Sprintf("archiving %s", key_folder / name));
    }
    for (KeyFileCopy& copy : *read) {
      copies.push_back(std::move(copy));
    }
  }
  auto dir = MakeKeyArchive(key_folder, stamp);
  if (!dir) {
    return dir;
  }
  if (auto written = WriteKeyCopies(*dir, copies); !written) {
    return errors::FailWrap(std::move(written.error()), text::Sprintf("archiving into %s", *dir));
  }
  return dir;
}

}  // namespace quorvane::setup
