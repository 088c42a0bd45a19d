// The system's folder for temporary files, by one rule for every private folder made in it (the service's
// request folders and its signed folder where no runtime folder serves, a member's grant being checked).
#pragma once

#include <filesystem>

namespace quorvane::files {

// SystemTempDir is the system's temporary directory: TMPDIR when it is an absolute path, else /tmp. A
// relative TMPDIR would put private folders wherever the process happens to run.
std::filesystem::path SystemTempDir();

}  // namespace quorvane::files
