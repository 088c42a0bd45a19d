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

}  // namespace quorvane::service
