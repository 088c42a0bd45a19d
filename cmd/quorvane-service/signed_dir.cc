/*
 * Chooses the directory for staged sidecars, creates it and requires it to be private to the
 * effective user.
 */
#include "cmd/quorvane-service/signed_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/quorvane-service/fsutil.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::service {

namespace fs = std::filesystem;

errors::Status CheckPrivateDir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a link fails the directory test below even if its target would
  // pass.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(errors::PathError("lstat", dir.native(), errno));
  }
  // No group or other bit may be set: 0700 passes, while 0750 leaves 050 and fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return errors::Failf("%s is not a private directory of this user", dir);
  }
  return {};
}

fs::path SignedDirPath() {
  const fs::path runtime = Env("XDG_RUNTIME_DIR");
  if (runtime.is_absolute() && CheckPrivateDir(runtime)) {
    return runtime / "Quorvane" / "signed";
  }
  // The temporary directory is shared between users, so the uid keeps their paths apart:
  // "Quorvane-1000/signed" for uid 1000.
  return SystemTempDir() / text::Sprintf("Quorvane-%d", static_cast<long>(::geteuid())) / "signed";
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

}  // namespace quorvane::service
