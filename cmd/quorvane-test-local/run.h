// A whole run of quorvane-test-local: banner, the tests in order with their gating, the summary.
#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>

namespace quorvane::testlocal {

inline constexpr std::string_view kProgram = "quorvane-test-local";
inline constexpr std::string_view kVersion = "1.0.2";

struct Options {
  int api_port = 8080;
  int static_port = 8000;
  bool no_key_match = false;
  bool colour = true;  // off when the report goes to a file or a pipe
};

// RunAll runs every test against the service on the given ports with the home directory `home`, writes the
// report to `out` and gives the exit status: 1 when a test failed, else 0.
int RunAll(const Options& options, const std::filesystem::path& home, std::ostream& out);

}  // namespace quorvane::testlocal
