// quorvane-check: checks an installation section by section and reports passes, warnings and failures.
#include <unistd.h>

#include <iostream>
#include <string>

#include "cmd/quorvane-check/report.h"
#include "cmd/quorvane-check/run_check.h"
#include "cmd/quorvane-check/tui.h"
#include "internal/console/console.h"
#include "platform/flag/flag.h"
#include "platform/text/format.h"

using namespace quorvane;

int main(int argc, char** argv) {
  bool tui = false;
  bool version = false;
  flag::Set flags(std::string(check::kProgram));
  flags.BoolVar(&tui, "tui", false, "interactive terminal UI");
  flags.BoolVar(&version, "version", false, "print version and exit");
  flags.SetUsage([&flags](std::ostream& out) {
    out << "Usage: quorvane-check [flags]\n\nFlags:\n";
    flags.PrintDefaults();
  });
  // The flags are read as given: parsing stops at the first argument that is not a flag, and the rest is
  // ignored.
  if (const flag::ParseOutcome parsed = flags.Parse(argc, argv); parsed != flag::ParseOutcome::kOk) {
    return flag::ExitStatus(parsed);
  }
  if (version) {
    std::cout << text::Sprintf("%s v%s\n", check::kProgram, check::kVersion);
    return 0;
  }
  if (tui) {
    return check::RunCheckTUI();
  }
  std::cout << text::Sprintf("Quorvane v%s — Configuration Check\n", check::kVersion);
  check::Report report(std::cout, console::IsTerminal(STDOUT_FILENO));
  const int status = check::RunCheck(report);
  std::cout.flush();
  if (argc == 1) {
    console::HoldForExit();  // started from a double-click: keep the window open
  }
  return status;
}
