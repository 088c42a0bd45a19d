// The user's home directory as this package finds it.
#pragma once

#include <optional>
#include <string>

namespace quorvane::config::internal {

// UserHomeDir is $HOME, or none when it is unset or empty.
std::optional<std::string> UserHomeDir();

}  // namespace quorvane::config::internal
