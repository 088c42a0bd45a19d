// The session token as the service uses it: kept in memory, written to the home once the service holds its
// ports, deleted at a clean stop (the file itself is the servicefiles package's).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/servicefiles/session_token.h"

namespace quorvane::service {

using servicefiles::CleanupSessionToken;
using servicefiles::kSessionTokenFile;
using servicefiles::NewSessionToken;
using servicefiles::TokenEquals;

// GenerateSessionToken makes the token; a random source that fails is fatal ("Failed to generate session
// token: %v"). The token never reaches the log.
std::string GenerateSessionToken();

// WriteSessionToken writes `token` to session-token in `home`. Only a service that holds its ports calls
// it: a start that fails must not take the file from the service that runs. A file that cannot be written
// is a warning and the service goes on.
void WriteSessionToken(const std::filesystem::path& home, std::string_view token);

}  // namespace quorvane::service
