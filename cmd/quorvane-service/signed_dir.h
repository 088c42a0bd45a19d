// Where the service stages signed sidecars: "Quorvane/signed" under the user's runtime directory, or
// "Quorvane-<uid>/signed" under the temporary directory (the directory itself is the servicefiles
// package's).
#pragma once

#include <filesystem>

#include "internal/servicefiles/signed_dir.h"

namespace quorvane::service {

using servicefiles::CheckPrivateDir;
using servicefiles::PrepareSignedDir;

// SignedDirPath is where the directory lies for this user: under XDG_RUNTIME_DIR when that is an absolute
// private directory of the user, else under TMPDIR (when absolute) or /tmp.
std::filesystem::path SignedDirPath();

}  // namespace quorvane::service
