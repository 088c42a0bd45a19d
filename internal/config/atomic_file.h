// Whole-file replacement: readers of the target see the old content or the new, never a mixture.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::config {

// WriteFileAtomic replaces `path` with `data` through a temporary file ".<base>.<random>.tmp" in the same
// directory, which is created with `mode` (never wider), written, flushed to disk and renamed over `path`;
// the directory is flushed after the rename. The finished file has exactly `mode`, whatever the umask.
// A failing step's own error is returned ("rename /d/.f.123.tmp /d/f: is a directory"); the temporary
// file is then removed and `path` keeps its previous content.
errors::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace quorvane::config
