// Installation and control of the Windows service "QuorvaneService": `quorvane-service install`,
// `uninstall`, `start`, `stop` and `status`, over the system's service manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/service_manager/service_manager.h"

namespace quorvane::service {

inline constexpr std::string_view kServiceName = "QuorvaneService";
inline constexpr std::string_view kServiceDisplayName = "Quorvane Universal Signing Service";
inline constexpr std::string_view kServiceDescription =
    "Quorvane document signing and verification API for browser and email plugins";
inline constexpr std::string_view kHomeVariable = "QUORVANE_HOME";
// uninstall gives the stopping service this long before it deletes the registration.
inline constexpr std::chrono::milliseconds kUninstallStopWait = std::chrono::seconds(2);

// ServiceActionContext is what the actions work with: the manager, where their output goes, how to find
// the running program, the user's home folder and name, and how to wait.
struct ServiceActionContext {
  service_manager::ServiceManager& manager;
  std::ostream& out;
  std::ostream& err;
  std::function<errors::Result<std::filesystem::path>()> executable_path;
  std::function<errors::Result<std::filesystem::path>()> user_home;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Named in the systemd lines of a system without the Windows service manager; none: not known.
  std::function<std::string()> user_name = {};
};

// SystemActionContext works with `manager`, standard output and error, this process's program and the user's
// home folder as the other programs find it ($HOME, else %USERPROFILE%).
ServiceActionContext SystemActionContext(service_manager::ServiceManager& manager);

// HandleServiceAction runs "install", "uninstall", "start", "stop" or "status"; the exit status. Any
// other word: "Unknown service action: %s" and 1. A manager that cannot be reached is an error line followed
// by what to do: run as Administrator, or, on a system with no Windows service manager, the systemd unit of
// --systemd run as this user with the home (QUORVANE_HOME, else .quorvane in the user's home folder).
int HandleServiceAction(std::string_view action, const ServiceActionContext& c);

// InstallService registers the service (automatic start, LocalSystem, restarts after a crash) to run this
// program with no argument, and records the home directory in its environment. It does not start it.
int InstallService(const ServiceActionContext& c);
// UninstallService stops the service, waits kUninstallStopWait and deletes the registration.
int UninstallService(const ServiceActionContext& c);
// StartService asks the manager to start the service; it does not wait for it to run.
int StartService(const ServiceActionContext& c);
// StopService sends the service Stop; it does not wait for it to stop.
int StopService(const ServiceActionContext& c);
// QueryStatus prints the service's state, registration and log; its process and addresses when it runs.
// A service that is not installed is reported so, with status 0.
int QueryStatus(const ServiceActionContext& c);

// ServiceCommandLine is the command line that runs `program` with no argument: the path, in double quotes
// (with the backslashes and quotes inside escaped as the command line needs) when it holds a blank, a tab
// or a quote, so that "C:\Program Files\..." is not taken as "C:\Program" with arguments.
std::string ServiceCommandLine(const std::filesystem::path& program);

// UserName is the name of the user this process runs as, or empty when the system does not say.
std::string UserName();

}  // namespace quorvane::service
