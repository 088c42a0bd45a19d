// quorvane-sign: signs one document into its .vrfy sidecar with a profile's keys and trusted timestamps.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvane-sign/decide.h"
#include "cmd/quorvane-sign/identity.h"
#include "cmd/quorvane-sign/present.h"
#include "cmd/quorvane-sign/request.h"
#include "cmd/quorvane-sign/run.h"
#include "cmd/quorvane-sign/tui.h"
#include "internal/cliargs/reorder.h"
#include "internal/console/console.h"
#include "internal/console/error_line.h"
#include "internal/console/prompt.h"
#include "platform/flag/flag.h"
#include "platform/text/format.h"

using namespace quorvane;

// Turns the command line into a Request and hands it to the full-screen interface or to a
// presenter with plain or verbose output. The flags write straight into the request, so its fields
// are final only after parsing. The steps after that run in a fixed order, and each may end the
// program: version, surplus arguments, no document, a bad --if-exists value. Document and metadata
// are filled in last, just before UseTUI picks the presentation, and the chosen run supplies the
// exit status.
int main(int argc, char** argv) {
  sign::Request request;
  bool version = false;
  flag::Set flags(std::string(sign::kProgram));
  flags.StringVar(&request.profile, "profile", "", "signing profile name (default: active profile)");
  flags.StringVar(&request.reason, "reason", "", "reason for signing");
  flags.StringVar(&request.location, "location", "", "signing location");
  flags.BoolVar(&request.local, "local", false, "skip remote DID verification (for signing did.json before publishing)");
  flags.BoolVar(&request.no_timestamp, "no-timestamp", false,
                "sign without requesting a trusted timestamp from the TSA (the manifest then carries only this "
                "machine's clock)");
  flags.BoolVar(&request.require_timestamp, "tsa", false,
                "require a trusted timestamp: fail unless every configured authority answers and their clocks "
                "agree (for documents whose time matters)");
  flags.BoolVar(&request.tui, "tui", false, "interactive terminal UI (default when run in a terminal)");
  flags.BoolVar(&request.no_tui, "no-tui", false, "plain text output even in a terminal");
  flags.StringVar(&request.if_exists, "if-exists", "ask",
                  "when a .vrfy already exists: ask | replace | keep (non-interactive always replaces)");
  flags.BoolVar(&request.verbose, "verbose", false, "show detailed signing steps and identity info");
  // Shares its variable with --verbose, so the rest of the program tests one field whichever
  // spelling was used.
  flags.BoolVar(&request.verbose, "v", false, "show detailed signing steps (shorthand for --verbose)");
  flags.BoolVar(&version, "version", false, "print version and exit");
  flags.SetUsage([&flags](std::ostream& out) {
    out << "Usage: quorvane-sign <file> [flags]\n\nFlags:\n";
    flags.PrintDefaults();
  });

  // A value here is the exit status to end with; without one the run goes on.
  if (auto exit_status = cliargs::ParseCommandLine(flags, argc, argv)) {
    return *exit_status;
  }
  // Comes before the argument count, so --version prints the version even with two files on the
  // line.
  if (version) {
    std::cout << text::Sprintf("quorvane-sign v%s\n", sign::kVersion);
    return 0;
  }
  if (auto exit_status = cliargs::RefuseExtraArguments(flags, sign::kProgram, 1, "one file")) {
    return *exit_status;
  }
  // Comes before the --if-exists check: a bad value without a document still shows the identities
  // and returns 0.
  if (flags.NArg() == 0) {
    sign::ShowSigningIdentity();
    // A flag without a file, as in quorvane-sign --local, makes argc 2 and returns without
    // holding.
    if (argc == 1) {
      console::HoldForExit();  // started from a double-click: keep the window open
    }
    return 0;
  }
  if (!sign::ValidIfExists(request.if_exists)) {
    console::PrintErrorf("--if-exists must be ask, replace or keep (got %q)", request.if_exists);
    return 2;
  }
  request.document = flags.Arg(0);
  // getenv needs a terminated string, which a string_view does not promise, hence the std::string.
  // An unset variable gives null, which ReadMetadata takes as no metadata.
  request.metadata = sign::ReadMetadata(std::getenv(std::string(sign::kMetadataVariable).c_str()));

  // Output and input are judged separately, so a terminal on one side alone does not bring up the
  // interface by default.
  if (sign::UseTUI(request, console::IsTerminal(STDOUT_FILENO), console::Interactive())) {
    return sign::RunSignTUI(request);
  }
  // Reached with --no-tui too, so --verbose still decides between the two text forms there.
  auto presenter = request.verbose ? sign::NewVerbosePresenter() : sign::NewPlainPresenter();
  return sign::RunSign(request, *presenter);
}
