// A whole run of quorvane-test-remote: banner, version table, the tests in order with their gating, summary.
#pragma once

#include <ostream>
#include <string_view>

#include "cmd/quorvane-test-remote/probes.h"

namespace quorvane::testremote {

inline constexpr std::string_view kProgram = "quorvane-test-remote";
inline constexpr std::string_view kVersion = "1.0.1";

struct Options {
  bool skip_web = false;
  bool colour = true;  // off when the report goes to a file or a pipe
};

// RunAll probes `site`, writes the report to `out` and gives the exit status: 1 when a test failed, else 0.
int RunAll(const Site& site, const Options& options, std::ostream& out);

}  // namespace quorvane::testremote
