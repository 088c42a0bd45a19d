// quorvane-setup: enrols this machine with the enrolment service, sets up self-managed and department
// profiles, and manages identities, the active profile and trusted registries.
#include <string>
#include <vector>

#include "cmd/quorvane-setup/dispatch.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quorvane::setupcli::Main(args);
}
