/*
 * Makes the session token and stores it: a failure to make one is fatal, a failure to store one is
 * only logged.
 */
#include "cmd/quorvane-service/token.h"

#include "cmd/quorvane-service/logfile.h"

namespace quorvane::service {

std::string GenerateSessionToken() {
  auto token = NewSessionToken();
  if (!token) {
    Fatalf("Failed to generate session token: %v", token.error());
  }
  // Safe to dereference only because Fatalf does not return.
  return *token;
}

void WriteSessionToken(const std::filesystem::path& home, std::string_view token) {
  if (auto written = servicefiles::SaveSessionToken(home, token); !written) {
    Logf("Warning: failed to write session token file: %v", written.error());
  }
}

}  // namespace quorvane::service
