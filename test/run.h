// Running a program as a user would: arguments, environment, standard input, captured output, a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "test/temp_dir.h"

namespace quorvane::test {

// EnvVars are changes to the parent's environment for a child: "NAME=value" sets or overrides NAME,
// a bare "NAME" removes it. A TempHome converts to its Env().
class EnvVars {
 public:
  EnvVars() = default;
  EnvVars(std::initializer_list<std::string> entries) : entries_(entries) {}
  EnvVars(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  EnvVars(const TempHome& home) : entries_(home.Env()) {}

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

struct RunResult {
  // The exit code; 128 + the signal number when a signal ended the program; 127 when it could not start.
  int exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
  // The program outlived its time-out and was killed with its process group.
  bool timed_out = false;
  // The signal that ended the program, or 0.
  int term_signal = 0;
};

inline constexpr std::chrono::milliseconds kDefaultRunTimeout = std::chrono::seconds(60);

// Run starts `program` with `args` (argv[0] is the program's path) in a process group of its own, feeds it
// `stdin_text` and collects both outputs until it ends or `timeout` passes.
RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const EnvVars& env = {}, std::string_view stdin_text = "",
              std::chrono::milliseconds timeout = kDefaultRunTimeout);

// ChildEnvironment is the parent's environment with `env` applied, as Run gives it to the child.
std::vector<std::string> ChildEnvironment(const EnvVars& env);

// ExecArgs points into `texts` for the argument or environment array of an exec: one pointer each, then null.
std::vector<char*> ExecArgs(std::vector<std::string>& texts);

}  // namespace quorvane::test
