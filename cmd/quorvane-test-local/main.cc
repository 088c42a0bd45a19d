// quorvane-test-local: exercises the installation and the running local service end to end, as a plug-in
// would, and ends with a PASS/FAIL summary.
#include <unistd.h>

#include <iostream>
#include <string>

#include "cmd/quorvane-test-local/run.h"
#include "internal/cliargs/reorder.h"
#include "internal/config/config.h"
#include "internal/console/console.h"
#include "platform/flag/flag.h"

using namespace quorvane;

int main(int argc, char** argv) {
  std::int64_t api_port = 8080;
  std::int64_t static_port = 8000;
  testlocal::Options options;
  flag::Set flags(std::string(testlocal::kProgram));
  flags.IntVar(&api_port, "api-port", 8080, "API server port");
  flags.IntVar(&static_port, "static-port", 8000, "Static file server port");
  flags.BoolVar(&options.no_key_match, "no-key-match", false, "Skip remote DID document fetch");
  if (auto exit_status = cliargs::ParseCommandLine(flags, argc, argv)) {
    return *exit_status;
  }
  options.api_port = static_cast<int>(api_port);
  options.static_port = static_cast<int>(static_port);
  options.colour = console::IsTerminal(STDOUT_FILENO);

  const int status = testlocal::RunAll(options, config::QuorvaneDir(), std::cout);
  if (argc == 1) {
    console::HoldForExit();  // started from a double-click: keep the window open
  }
  return status;
}
