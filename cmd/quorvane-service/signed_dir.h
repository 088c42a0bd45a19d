// The directory where signed sidecars are staged for download from the static server. It is the user's
// alone: "Quorvane/signed" under the user's runtime directory, or "Quorvane-<uid>/signed" under the
// temporary directory, each level made with mode 0700 and used only when it is a real directory that the
// user owns and no one else may enter.
#pragma once

#include <filesystem>

#include "internal/errors/errors.h"

namespace quorvane::service {

// SignedDirPath is where the directory lies for this user: under XDG_RUNTIME_DIR when that is an absolute
// private directory of the user, else under TMPDIR (when absolute) or /tmp.
std::filesystem::path SignedDirPath();

// PrepareSignedDir creates the directory when missing and checks it and its "Quorvane" parent; a
// failure ("... is not a private directory of this user") means staging is off.
errors::Status PrepareSignedDir(const std::filesystem::path& dir);

// CheckPrivateDir holds when `dir` itself (not a link to one) is a directory of this user with no
// access for group or others.
errors::Status CheckPrivateDir(const std::filesystem::path& dir);

}  // namespace quorvane::service
