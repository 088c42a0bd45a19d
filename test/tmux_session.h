// A full-screen program in a real terminal emulator (tmux), driven by keys as a user would. The program runs
// from a small shell script that records the terminal's mode before and after it and its exit status, then
// stays on screen, so a test can check that leaving the interface gave the console back as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "test/run.h"

namespace quorvane::test {

inline constexpr std::string_view kTmuxPath = "/usr/bin/tmux";
inline constexpr std::string_view kBeforeMarker = "BEFORE-THE-INTERFACE";
inline constexpr std::string_view kAfterMarker = "AFTER-THE-INTERFACE";

class TmuxSession {
 public:
  // `dir` holds the server's socket, the script and what it records; it must outlive the session.
  explicit TmuxSession(std::filesystem::path dir, std::string_view name = "tmux");
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Start opens a `columns` x `rows` window running `program` with `args` and the changes `env` makes to
  // this process's environment.
  errors::Status Start(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const EnvVars& env, int columns = 100, int rows = 40);

  // RecordOutput, called before Start, has the session keep every byte the program writes to the window, as
  // the terminal received it (tmux's pipe-pane); Output gives what was recorded so far.
  void RecordOutput() { record_ = true; }
  std::string Output() const;

  // Screen is what the window shows now, one line per row.
  std::string Screen() const;
  // Title is the window's title as the program left it (a program's output can set it).
  std::string Title() const;
  // WaitFor polls the screen until it shows `needle`; the generous limit only keeps a broken run from hanging.
  bool WaitFor(std::string_view needle) const;
  // Keys sends tmux key names ("q", "Enter", "Escape", "C-c", "Down") or literal text.
  bool Keys(const std::vector<std::string>& keys) const;

  // Ended waits for the program to end and checks (as test expectations) that the console is as it was:
  // the shell's lines back on the main screen, nothing of the interface (`title`) left, the terminal mode
  // unchanged. It gives the status line, "exit=<status>\n".
  std::string Ended(std::string_view title) const;

 private:
  RunResult Tmux(std::vector<std::string> args) const;
  std::string Read(std::string_view name) const;

  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path socket_;
  bool started_ = false;
  bool record_ = false;
};

}  // namespace quorvane::test
