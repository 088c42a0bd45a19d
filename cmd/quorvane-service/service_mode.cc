/*
 * Runs the servers as a Windows service. The entry function sets up logging and hands a handler to
 * the dispatcher, which calls Execute; that call lasts as long as the service runs. Start and stop
 * are held as functions, so the request loop is the same for the real servers and for substitutes.
 */
#include "cmd/quorvane-service/service_mode.h"

#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/service_actions.h"
#include "cmd/quorvane-service/startup.h"

namespace quorvane::service {

namespace sm = service_manager;

// Both lambdas capture this, so they hold only while the object stays where it is.
QuorvaneService::QuorvaneService() : state_(std::make_unique<ServiceState>()) {
  start_servers_ = [this] { StartServers(*state_); };
  stop_servers_ = [this] { StopServers(*state_); };
}

QuorvaneService::QuorvaneService(std::function<void()> start_servers, std::function<void()> stop_servers)
    : start_servers_(std::move(start_servers)), stop_servers_(std::move(stop_servers)) {}

sm::ExitCode QuorvaneService::Execute(std::span<const std::string> /*arguments*/, sm::Channel& channel) {
  channel.Report({sm::State::kStartPending, 0});
  // A start-up that cannot go on ends the process; the manager's recovery actions start it again.
  start_servers_();
  channel.Report({sm::State::kRunning, sm::kAcceptStop | sm::kAcceptShutdown});
  Log("Service started");
  for (;;) {
    const sm::ChangeRequest request = channel.Receive();
    switch (request.control) {
      case sm::Control::kStop:
      case sm::Control::kShutdown:
        // Reported before the servers are stopped, since stopping them joins their threads and can
        // take a while.
        channel.Report({sm::State::kStopPending, 0});
        Log("Service stopping...");
        stop_servers_();
        // The dispatcher reports STOPPED once this returns.
        return sm::ExitCode{false, 0};
      case sm::Control::kInterrogate:
        channel.Report(request.current);
        break;
      case sm::Control::kOther:
        break;
    }
  }
}

int RunAsWindowsService(sm::ServiceManager& manager) {
  QuorvaneService service;
  return RunAsWindowsService(manager, service);
}

int RunAsWindowsService(sm::ServiceManager& manager, sm::Handler& handler) {
  // Comes first so that a dispatcher failure is in the log file too.
  InitLogFile(/*force=*/true);
  Log("Starting as Windows service...");
  if (auto ran = manager.RunDispatcher(kServiceName, handler); !ran) {
    Logf("Service failed: %v", ran.error().text);
    return 1;
  }
  return 0;
}

}  // namespace quorvane::service
