// What every part of quorvane-setup shares: its name and version, how a command ends the run, and the rules
// that frame its output.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::setupcli {

inline constexpr std::string_view kProgram = "quorvane-setup";
inline constexpr std::string_view kVersion = "1.6.0";
// The agent text of an invite redemption names the platform the program was made for.
inline constexpr std::string_view kPlatform = "windows";

// Exit is the status a command ends the run with, once it has printed why. Library-style helpers of the
// program return errors; only the command layer turns them into an Exit.
struct Exit {
  int status = 1;
};
template <class T>
using OrExit = std::expected<T, Exit>;

inline std::unexpected<Exit> ExitWith(int status) { return std::unexpected(Exit{status}); }

// ReportError prints "Error: %v" with the error's text to standard error and gives status 1.
int ReportError(const errors::Error& error);
// ReportLine prints a line that ends the run (usage lines, refusals) to standard error and gives status 1.
int ReportLine(std::string_view line);

// Rule is a line of `n` copies of `piece` ("═" before an installation, "─" around summaries).
inline std::string Rule(std::size_t n, std::string_view piece) {
  std::string out;
  out.reserve(n * piece.size());
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}
inline constexpr std::string_view kDoubleRule = "═";
inline constexpr std::string_view kSingleRule = "─";

}  // namespace quorvane::setupcli
