// The usage texts of quorvane-setup: the program's own, and that of the command word business.
#pragma once

#include <ostream>
#include <string>

namespace quorvane::setupcli {

// UsageText is the program's usage: 55 lines, each ending in a line feed; entries indented by two blanks,
// their descriptions starting in column 44.
std::string UsageText();
// PrintUsage writes UsageText to standard error.
void PrintUsage();

// BusinessUsageText is what the word business alone prints: its modes.
std::string BusinessUsageText();

}  // namespace quorvane::setupcli
