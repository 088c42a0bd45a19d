// Installation and control as a system service. On Windows these drive the service control manager
// ("QuorvaneService"); this system has none, and the service is run by systemd with the unit that
// `quorvane-service --systemd` prints.
#pragma once

#include <string_view>

namespace quorvane::service {

// IsWindowsService tells whether the service control manager started this process.
bool IsWindowsService();
// RunAsWindowsService runs the service under the service control manager; the exit status.
int RunAsWindowsService();
// HandleServiceAction runs "install", "uninstall", "start", "stop" or "status"; the exit status.
int HandleServiceAction(std::string_view action);

}  // namespace quorvane::service
