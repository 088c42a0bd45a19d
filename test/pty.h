// Running a program on a pseudo-terminal, as a user at a console would: its standard input and error (and
// standard output unless redirected) are the terminal, so it sees itself interactive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "test/run.h"

namespace quorvane::test {

struct PtyOptions {
  // Not empty: standard output goes to this file instead of the terminal.
  std::filesystem::path stdout_file;
  int columns = 80;
  int rows = 24;
};

// PtyProcess owns one child on a fresh pseudo-terminal; the child is killed with its process group if it is
// still running when the object goes.
class PtyProcess {
 public:
  static errors::Result<std::unique_ptr<PtyProcess>> Start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          const EnvVars& env = {}, const PtyOptions& options = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Type sends bytes as if typed at the keyboard.
  void Type(std::string_view keys);
  // WaitForOutput reads until the terminal has shown `needle` (counting from the start) or `timeout` passes.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // WaitForOutputAfter does the same counting from byte `from` of the output, and gives where `needle` was
  // shown (npos when it was not).
  std::size_t WaitForOutputAfter(std::string_view needle, std::size_t from,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Output is everything the terminal has shown so far, line ends as the terminal writes them ("\r\n").
  const std::string& Output() const { return output_; }
  // Running tells whether the child has not ended yet (reading what it has shown meanwhile).
  bool Running();
  // Wait reads until the child has ended and gives its exit status (128 + signal for a signal), or -1 when it
  // outlived `timeout` (it is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  PtyProcess() = default;
  // Pump reads what is there, waiting at most `wait`; false once the terminal has closed.
  bool Pump(std::chrono::milliseconds wait);

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string output_;
};

}  // namespace quorvane::test
