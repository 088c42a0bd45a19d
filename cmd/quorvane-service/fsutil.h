// File-system helpers of the service.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/files/temp_folder.h"

namespace quorvane::service {

// ExecutablePath is the absolute path of the running program, or none when it cannot be found.
std::optional<std::filesystem::path> ExecutablePath();

// Env gives the environment variable `name`, or "" when it is unset.
std::string Env(const char* name);

using files::SystemTempDir;

}  // namespace quorvane::service
