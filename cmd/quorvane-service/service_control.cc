#include "cmd/quorvane-service/service_control.h"

#include <cstdio>
#include <string>

namespace quorvane::service {

bool IsWindowsService() { return false; }

int RunAsWindowsService() { return 1; }

int HandleServiceAction(std::string_view action) {
  if (action != "install" && action != "uninstall" && action != "start" && action != "stop" && action != "status") {
    std::fprintf(stderr, "Unknown service action: %s\n", std::string(action).c_str());
    return 1;
  }
  // Every action first connects to the service control manager; on this system there is none to reach.
  std::fprintf(stderr,
               "Error connecting to service manager: no Windows service control manager on this system; "
               "install the systemd unit that 'quorvane-service --systemd' prints\n");
  return 1;
}

}  // namespace quorvane::service
