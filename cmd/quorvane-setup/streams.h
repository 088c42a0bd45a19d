// The two streams an operation of quorvane-setup reports on: progress on `out`, warnings and errors on `err`.
// The command line gives it standard output and standard error; the full-screen menu gives its own.
#pragma once

#include <iostream>
#include <ostream>

namespace quorvane::setupcli {

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

inline Streams StandardStreams() { return Streams{std::cout, std::cerr}; }

}  // namespace quorvane::setupcli
