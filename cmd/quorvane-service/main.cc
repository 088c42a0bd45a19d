// quorvane-service: the local HTTPS service of browser extensions and mail add-ins.
#include <string>
#include <vector>

#include "cmd/quorvane-service/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quorvane::service::Main(args);
}
