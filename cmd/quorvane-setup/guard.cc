/*
 * Turns the guard's result into printed text and a decision for the caller: an error ends the run,
 * while a success, with or without a warning to show, lets it go on.
 */
#include "cmd/quorvane-setup/guard.h"

#include <iostream>

#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"

namespace quorvane::setupcli {

OrExit<void> ExitOnGuard(const errors::Result<std::string>& outcome) {
  if (!outcome) {
    // Looked for first because being already enrolled also arrives as an error; without this it
    // would be printed as a failure and exit with 1.
    if (errors::Find<AlreadyEnrolled>(outcome.error()) != nullptr) {
      std::cout << console::Sprintf("  %s\n", console::Own{outcome.error().Text()}) << std::flush;
      return ExitWith(0);
    }
    console::PrintError(outcome.error());
    return ExitWith(1);
  }
  // An empty text means there is nothing to warn about.
  if (!outcome->empty()) {
    std::cerr << console::Sprintf("  WARNING: %s\n  --replace-keys given: proceeding.\n\n", console::Own{*outcome})
              << std::flush;
  }
  return {};
}

}  // namespace quorvane::setupcli
