// The environment of a run as the setup program and the key tool fix and show it.
#include <cstdio>
#include <cstdlib>

#include "internal/config/environment.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"

namespace quorvane::setup {

std::string MustEnv() {
  auto resolved = config::ResolveEnvironment();
  if (!resolved) {
    std::fputs(text::Sprintf("Error: %v\n", resolved.error()).c_str(), stderr);
    std::exit(1);
  }
  return std::string(resolved->environment.String());
}

std::string EnvBanner() {
  auto resolved = config::ResolveEnvironment();
  if (!resolved || (resolved->environment == config::Environment::Prod() && resolved->source == "default")) {
    return "";
  }
  return text::Sprintf("Environment: %s (%s)", resolved->environment.String(), resolved->source);
}

}  // namespace quorvane::setup
