/*
 * Prepares, fills and empties the folder where sidecars are staged. PrepareSignedDir makes the
 * folder and accepts it only if it and its parent are private to the user; StageSidecar then
 * writes into it and ClearSignedDir empties it, keeping the folder itself.
 */
#include "internal/servicefiles/signed_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/text/format.h"

namespace quorvane::servicefiles {

namespace fs = std::filesystem;

// lstat does not follow links, so a link to a private folder is refused too. The mask 077 keeps
// the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and fails.
errors::Status CheckPrivateDir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(errors::PathError("lstat", dir.native(), errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return errors::Failf("%s is not a private directory of this user", dir);
  }
  return {};
}

errors::Status PrepareSignedDir(const fs::path& dir) {
  if (auto made = files::MkdirAll(dir, 0700); !made) {
    return made;
  }
  // Checked after making: a level that already existed (or a link planted in its place) must pass too.
  for (const fs::path& level : {dir.parent_path(), dir}) {
    if (auto ok = CheckPrivateDir(level); !ok) {
      return ok;
    }
  }
  return {};
}

errors::Status StageSidecar(const fs::path& signed_dir, std::string_view name, std::string_view bytes) {
  if (signed_dir.empty()) {
    return errors::Fail("no staging directory");
  }
  // A NUL would end the path early in the system call, and the file would get a shorter name than
  // the one asked for.
  if (name.find('\0') != std::string_view::npos) {
    return errors::Fail("the name holds a NUL character");
  }
  return files::WriteFileAtomic(signed_dir / std::string(name), bytes, 0644);
}

std::int64_t ClearSignedDir(const fs::path& signed_dir) {
  std::int64_t deleted = 0;
  files::UniqueFd fd(signed_dir.empty() ? -1
                                         : ::open(signed_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // On success the stream owns the descriptor; if fdopendir fails, `fd` still owns and closes it.
  // An empty path gives -1, hence no stream and the result 0.
  files::UniqueDir dir(fd ? ::fdopendir(fd.get()) : nullptr);
  if (!dir) {
    return deleted;
  }
  const int dfd = fd.Release();  // closed with the stream
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat st {};
    // Entries are looked up relative to the open folder, so renaming its path meanwhile does not
    // redirect the deletion. Subfolders stay, while a link to a folder is itself unlinked.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    (void)::unlinkat(dfd, e->d_name, 0);
    ++deleted;
  }
  return deleted;
}

}  // namespace quorvane::servicefiles
