// The directory where the local service stages signed sidecars for download from its static server. It is
// the user's alone: each level made with mode 0700 and used only when it is a real directory that the user
// owns and no one else may enter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::servicefiles {

// PrepareSignedDir creates the directory when missing and checks it and its parent; a failure ("... is
// not a private directory of this user") means staging is off.
errors::Status PrepareSignedDir(const std::filesystem::path& dir);

// CheckPrivateDir holds when `dir` itself (not a link to one) is a directory of this user with no
// access for group or others.
errors::Status CheckPrivateDir(const std::filesystem::path& dir);

// StageSidecar writes `bytes` as `name` into the signed directory (mode 0644), replacing one of the same
// name whole: "no staging directory" when staging is off, "the name holds a NUL character".
errors::Status StageSidecar(const std::filesystem::path& signed_dir, std::string_view name, std::string_view bytes);

// ClearSignedDir removes every entry of the signed directory that is not a folder, through the directory's
// descriptor and without following links (a link is removed itself, never what it points to), and gives
// how many it removed; a directory that cannot be opened (or none, staging off) removes nothing.
std::int64_t ClearSignedDir(const std::filesystem::path& signed_dir);

}  // namespace quorvane::servicefiles
