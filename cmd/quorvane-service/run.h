// The foreground service: `quorvane-service run [flags]`.
#pragma once

#include <span>
#include <string>

namespace quorvane::service {

// RunServer parses the flags of run, starts both servers, waits for an interrupt or terminate signal and
// stops them; the exit status (0 after a clean stop, 2 for a bad flag, 0 for -h).
int RunServer(std::span<const std::string> args);

}  // namespace quorvane::service
