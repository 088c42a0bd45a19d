// File-system helpers of the service.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/errors/errors.h"

namespace quorvane::service {

// MkdirAll creates `dir` and its missing parents with `mode` (less the umask); folders that exist are
// left as they are. The failure is the system error of the step that failed ("mkdir /a/b: permission denied").
errors::Status MkdirAll(const std::filesystem::path& dir, mode_t mode);

// ExecutablePath is the absolute path of the running program, or none when it cannot be found.
std::optional<std::filesystem::path> ExecutablePath();

// Env gives the environment variable `name`, or "" when it is unset.
std::string Env(const char* name);

// ReadFileBytes gives the whole content of a file; the failure is the system error ("open /a: ...").
errors::Result<std::string> ReadFileBytes(const std::filesystem::path& path);

// SystemTempDir is the system's temporary directory: TMPDIR when it is absolute, else /tmp.
std::filesystem::path SystemTempDir();

}  // namespace quorvane::service
