/*
 * Gives failures one form: errors go through Sprintf, composed messages through SafeLines, and
 * each write is flushed at once.
 */
#include "internal/console/error_line.h"

namespace quorvane::console {

std::string ErrorLine(const errors::Error& error) { return Sprintf("Error: %v", error); }

void PrintError(const errors::Error& error, std::ostream& out) { out << ErrorLine(error) << "\n" << std::flush; }

void PrintErrorText(std::string_view message, std::ostream& out) {
  out << "Error: " << SafeLines(message) << "\n" << std::flush;
}

}  // namespace quorvane::console
