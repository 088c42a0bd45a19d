// quorvane-test-remote: probes the hosted services' published web endpoints (both APIs' health, DID
// resolution, the sidecar check, advanced verification, CORS, the public pages) and ends with a PASS/FAIL
// summary.
#include <unistd.h>

#include <iostream>
#include <string>

#include "build_settings.h"
#include "cmd/quorvane-test-remote/run.h"
#include "internal/console/console.h"
#include "platform/flag/flag.h"
#include "platform/text/strings.h"

using namespace quorvane;

int main(int argc, char** argv) {
  flag::Set flags(std::string(testremote::kProgram));
  std::string& base = flags.String("base", std::string(build::kSiteURL), "Base URL of the Quorvane server");
  std::string& did = flags.String("did", "", "Specific did:web identifier to resolve");
  testremote::Options options;
  flags.BoolVar(&options.skip_web, "skip-web", false, "Skip web page reachability tests");
  // The arguments are parsed as given: flags first, the rest ignored.
  if (const flag::ParseOutcome outcome = flags.Parse(argc, argv); outcome != flag::ParseOutcome::kOk) {
    return flag::ExitStatus(outcome);
  }
  testremote::Site site = testremote::DefaultSite(std::string(text::TrimTrailingSlashes(base)));
  site.custom_did = did;

  options.colour = console::IsTerminal(STDOUT_FILENO);
  const int status = testremote::RunAll(site, options, std::cout);
  if (argc == 1) {
    console::HoldForExit();  // started from a double-click: keep the window open
  }
  return status;
}
