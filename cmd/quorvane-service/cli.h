// The command line of quorvane-service: the action word, then the flags of `run`.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace quorvane::service {

// Main dispatches on the first argument after the program name; the process's exit status.
int Main(std::span<const std::string> args);

// PrintUsage writes the usage text.
void PrintUsage(std::FILE* out);
// PrintSystemdUnit writes a systemd unit that runs this program in the foreground.
void PrintSystemdUnit(std::FILE* out);

}  // namespace quorvane::service
