// What the caller of a publishing workflow hands it besides the request and its progress sink
// (console::Progress): how it reaches an identity's enrolment service, and how a step's own error lines are
// handed back. The workflows print nothing themselves and never end the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/config/config.h"
#include "internal/console/progress.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::publish {

// Stopped is the cause of a workflow that a step ended with words of the command's own: its "Error" lines,
// whole, for the caller to print as they are (once the locks are released). Any other error is printed as
// "Error: %v".
struct Stopped {
  std::string lines;
};

// ClientFor gives the enrolment client of an identity (its host and API token). The caller settles the
// host, which may come from the run's environment, before the workflow starts.
using ClientFor = std::function<setup::APIClient(const config::Identity&)>;

}  // namespace quorvane::publish
