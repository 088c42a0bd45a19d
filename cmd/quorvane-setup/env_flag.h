// The environment of a run: the --env flag (show, or set and record), the refused --dev, and the check that
// an enrolment token belongs to this installation's environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvane-setup/program.h"
#include "internal/config/environment.h"
#include "platform/errors/errors.h"

namespace quorvane::setupcli {

// ApplyEnvFlag takes --env, --env=V, -env, -env=V (V the next argument when that is empty or does not begin
// with "-") and --dev/-dev out of the arguments and gives the rest. Showing the environment alone, setting
// it alone, and every refusal end the run.
OrExit<std::vector<std::string>> ApplyEnvFlag(const std::vector<std::string>& args);

// HostForToken gives the enrolment host of the environment this run uses, after checking that a token with
// an environment prefix belongs to it. On a fresh installation (no config.json, no QUORVANE_ENV) a prefixed
// token first sets the run's environment.
errors::Result<std::string> HostForToken(std::string_view token);

// EnvForToken is HostForToken for the command line: on a refusal it prints "Error: %v" and the run ends
// with status 1; else it gives the run's environment.
OrExit<config::Environment> EnvForToken(std::string_view token);

}  // namespace quorvane::setupcli
