// The local service's session token: made fresh at every start and written to session-token in the home
// directory (mode 0600, no line break) for local clients; deleted at a clean stop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::servicefiles {

inline constexpr std::string_view kSessionTokenFile = "session-token";

// NewSessionToken gives 64 lower-case hexadecimal characters of 32 random bytes.
errors::Result<std::string> NewSessionToken();

// SaveSessionToken writes `token` to session-token in `home`, replacing the file (so that an older file
// keeps no wider mode). The home directory is not created.
errors::Status SaveSessionToken(const std::filesystem::path& home, std::string_view token);

// CleanupSessionToken deletes session-token in `home` while it holds `token`: a file another service
// wrote since is left as it is. A failure is ignored.
void CleanupSessionToken(const std::filesystem::path& home, std::string_view token);

// TokenEquals compares in time that does not depend on where the texts differ; empty never matches.
bool TokenEquals(std::string_view given, std::string_view token);

}  // namespace quorvane::servicefiles
