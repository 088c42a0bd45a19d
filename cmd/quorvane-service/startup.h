// The start-up that the foreground run and the Windows service share, and the shutdown.
#pragma once

#include <filesystem>
#include <optional>

#include "cmd/quorvane-service/state.h"
#include "internal/config/config.h"

namespace quorvane::service {

struct Ports {
  int api = 0;
  int statics = 0;
};

// ResolvePorts fixes the ports: a flag value above 0 wins, 0 or less counts as no flag; then the defaults
// 8080 and 8000; then apiPort and staticPort of config.json (when above 0) replace a port that is still
// exactly the default, so a flag equal to the default is overridden like no flag.
Ports ResolvePorts(std::int64_t api_flag, std::int64_t static_flag, const config::Config* cfg);

// ServiceConfig loads config.json of `home` afresh, or none when it cannot be read or parsed.
std::optional<config::Config> ServiceConfig(const std::filesystem::path& home);

// StartServers runs the start-up in order and returns once both listener threads run. It takes the home's
// service lock first and writes session-token only once both ports are bound. A start-up that cannot go on
// (a service running on the home, no certificate, a port that cannot be bound) ends the process with status
// 1, the first of them before anything is written.
void StartServers(ServiceState& state);

// StopServers logs "Shutting down...", closes the stop signal, deletes the session token file while it holds
// this service's token and closes both servers (open connections are dropped), then waits for the listener
// threads and releases the service lock.
void StopServers(ServiceState& state);

// PortInUseHint is the hint added to a listener failure when the address is taken, else "".
std::string PortInUseHint(const errors::Error& err);

}  // namespace quorvane::service
