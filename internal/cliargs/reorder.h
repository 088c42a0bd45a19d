// Lets a program's flags follow its file names: "report.pdf -v -o out.vrfy" is read as
// "-v -o out.vrfy -- report.pdf".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/flag/flag.h"

namespace quorvane::cliargs {

// Reorder moves the flags (with the values of the defined non-boolean ones) in front of the positional
// arguments, keeping the order within each, and puts "--" between them when there are positionals.
// Everything after a "--" is positional. When a value flag comes last without its value, only the flags seen
// so far are given, so that the flag parser reports the missing value.
std::vector<std::string> Reorder(const flag::Set& flags, std::span<const std::string> args);

}  // namespace quorvane::cliargs
