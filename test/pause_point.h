// A pause point for tests of what a signal does at a given moment of a program's work: the program (built
// with the point, which it reaches when the point's variable names a named pipe) says "paused" on the pipe
// and waits there until the test lets it go on, so the moment is the same on every run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "test/daemon.h"

namespace quorvane::test {

class PausePoint {
 public:
  // The named pipe is made in `dir`; `variable` is the environment variable that names it to the program.
  PausePoint(const std::filesystem::path& dir, std::string_view variable);
  PausePoint(const PausePoint&) = delete;
  PausePoint& operator=(const PausePoint&) = delete;

  // Env is the "NAME=pipe" to start the program with.
  std::string Env() const { return variable_ + "=" + path_.native(); }
  // Reached waits until `program` is paused at the point (true) or has ended without reaching it (false).
  bool Reached(const Daemon& program) const;
  // Release lets a paused `program` go on; nothing happens when it has ended.
  void Release(const Daemon& program) const;

 private:
  std::string variable_;
  std::filesystem::path path_;
};

}  // namespace quorvane::test
