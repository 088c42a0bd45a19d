// The environment of a run as the setup program and the key tool show it.
#include "internal/config/environment.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"

namespace quorvane::setup {

std::string EnvBanner() {
  auto resolved = config::ResolveEnvironment();
  if (!resolved || (resolved->environment == config::Environment::Prod() && resolved->source == "default")) {
    return "";
  }
  return text::Sprintf("Environment: %s (%s)", resolved->environment.String(), resolved->source);
}

}  // namespace quorvane::setup
