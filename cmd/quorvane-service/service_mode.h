// The service under the Windows service control manager: the dispatcher's entry and the handler that
// starts the servers, reports the service's state and stops them on Stop or Shutdown.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cmd/quorvane-service/state.h"
#include "platform/service_manager/service_manager.h"

namespace quorvane::service {

// QuorvaneService is the service's handler.
class QuorvaneService final : public service_manager::Handler {
 public:
  // With StartServers and StopServers on a state of its own.
  QuorvaneService();
  // With other steps to start and stop the servers (for tests).
  QuorvaneService(std::function<void()> start_servers, std::function<void()> stop_servers);
  QuorvaneService(const QuorvaneService&) = delete;
  QuorvaneService& operator=(const QuorvaneService&) = delete;

  // Execute reports START PENDING, starts the servers, reports RUNNING (accepting Stop and Shutdown) and
  // then takes the manager's requests: Interrogate reports the current status again, Stop or Shutdown
  // reports STOP PENDING, stops the servers and ends with exit code 0; others are ignored. The start
  // arguments are not used: the service takes its settings from its home directory.
  service_manager::ExitCode Execute(std::span<const std::string> arguments,
                                    service_manager::Channel& channel) override;

 private:
  std::unique_ptr<ServiceState> state_;
  std::function<void()> start_servers_;
  std::function<void()> stop_servers_;
};

// RunAsWindowsService logs to the log file whatever the environment says, then runs `handler` (by
// default a QuorvaneService) as "QuorvaneService" until it has stopped: exit status 0, or 1 with
// "Service failed: %v" when the dispatcher cannot run.
int RunAsWindowsService(service_manager::ServiceManager& manager);
int RunAsWindowsService(service_manager::ServiceManager& manager, service_manager::Handler& handler);

}  // namespace quorvane::service
