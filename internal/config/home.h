// The user's home directory as this package finds it.
#pragma once

#include <optional>
#include <string>

namespace quorvane::config::internal {

// UserHomeDir is $HOME, else %USERPROFILE% (a Windows account's home folder), or none when neither is set
// and not empty.
std::optional<std::string> UserHomeDir();

}  // namespace quorvane::config::internal
