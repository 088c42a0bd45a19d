/*
 * Prints the message that ends a run and returns 1 for its status.
 */
#include "cmd/quorvane-setup/program.h"

#include <iostream>

#include "internal/console/error_line.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {

int ReportError(const errors::Error& error) {
  console::PrintError(error);
  return 1;
}

int ReportLine(std::string_view line) {
  // Adds no newline: `line` must bring its own.
  std::cerr << line << std::flush;
  return 1;
}

}  // namespace quorvane::setupcli
