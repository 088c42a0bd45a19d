#include "cmd/quorvane-service/run.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/startup.h"
#include "platform/flag/flag.h"

namespace quorvane::service {
namespace {

constexpr std::int64_t kMaxPort = 65535;

}  // namespace

int RunServer(std::span<const std::string> args) {
  flag::Set flags("run");
  // A port outside 0-65535 is a mistake to report, not a number to wrap into another port; 0 means none given.
  const std::int64_t& api_port =
      flags.IntIn("api-port", 0, 0, kMaxPort, "API server port (default: 8080 or config.json)");
  const std::int64_t& static_port =
      flags.IntIn("static-port", 0, 0, kMaxPort, "Static file server port (default: 8000 or config.json)");
  if (const auto outcome = flags.Parse(args); outcome != flag::ParseOutcome::kOk) {
    return flag::ExitStatus(outcome);
  }

  // Blocked before any thread starts, so that every thread inherits the mask and the signals wait for
  // sigwait below instead of ending the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  InitLogFile(/*force=*/false);
  auto state = std::make_unique<ServiceState>();
  state->api_port = static_cast<int>(api_port);
  state->static_port = static_cast<int>(static_port);
  StartServers(*state);

  std::fputs("\nPress Ctrl+C to stop.\n", stdout);
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  StopServers(*state);
  return 0;
}

}  // namespace quorvane::service
