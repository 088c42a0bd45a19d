// Lets a program's flags follow its file names: "report.pdf -v -o out.vrfy" is read as
// "-v -o out.vrfy -- report.pdf".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag.h"

namespace quorvane::cliargs {

// Reorder moves the flags (with the values of the defined non-boolean ones) in front of the positional
// arguments, keeping the order within each, and puts "--" between them when there are positionals.
// Everything after a "--" is positional. When a value flag comes last without its value, only the flags seen
// so far are given, so that the flag parser reports the missing value.
std::vector<std::string> Reorder(const flag::Set& flags, std::span<const std::string> args);

// ParseCommandLine parses a program's arguments (argv[1] on) after Reorder. When the parse ends the run
// (help asked for, a bad flag) it gives the exit status; otherwise none, and the program goes on.
std::optional<int> ParseCommandLine(flag::Set& flags, int argc, char** argv);

// RefuseExtraArguments ends a run given more than `max` positional arguments as a usage error, the way the
// flag parser ends one: `unexpected argument "<the first extra, made safe>": <program> takes <what>` and the
// usage on the flags' output, and the exit status 2. With `max` or fewer it gives none.
std::optional<int> RefuseExtraArguments(const flag::Set& flags, std::string_view program, std::size_t max,
                                        std::string_view what);

}  // namespace quorvane::cliargs
