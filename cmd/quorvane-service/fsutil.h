// File-system helpers of the service.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/errors/errors.h"

namespace quorvane::service {

// ExecutablePath is the absolute path of the running program, or none when it cannot be found.
std::optional<std::filesystem::path> ExecutablePath();

// Env gives the environment variable `name`, or "" when it is unset.
std::string Env(const char* name);

// SystemTempDir is the system's temporary directory: TMPDIR when it is absolute, else /tmp.
std::filesystem::path SystemTempDir();

}  // namespace quorvane::service
