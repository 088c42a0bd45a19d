// What the caller of a publishing workflow hands it besides the request: where its progress goes and how it
// reaches an identity's enrolment service. The workflows print nothing themselves and never end the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::publish {

// Progress is where a workflow reports as it goes: progress lines on `out`, warnings and errors on `err`.
// The command line gives it standard output and standard error; the full-screen menu gives its own.
struct Progress {
  std::ostream& out;
  std::ostream& err;
};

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
