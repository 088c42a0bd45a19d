/*
 * Runs a program inside a private tmux server and lets a test type keys and read the screen. Start
 * writes a shell script that wraps the program and opens a detached window on it; the script
 * leaves its findings in files named after the session, which Read picks up. Ended is meant for
 * after the program has been told to quit, since it waits for the script's last marker before it
 * compares anything.
 */
#include "test/tmux_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quorvane::test {
namespace {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing is special inside single quotes but the quote itself, which is closed, escaped and
    // reopened: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

// socket_ is built from dir_ and name_, so it has to stay declared after them.
TmuxSession::TmuxSession(std::filesystem::path dir, std::string_view name)
    : dir_(std::move(dir)), name_(name), socket_(dir_ / (name_ + ".sock")) {}

TmuxSession::~TmuxSession() {
  if (started_) {
    Tmux({"kill-server"});
  }
}

RunResult TmuxSession::Tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-S", socket_.native()});
  // The bare TMUX removes that variable, as tmux refuses to nest a session when it is set. The
  // fixed TERM makes runs independent of the caller's terminal.
  return Run(std::string(kTmuxPath), args, EnvVars{"TMUX", "TERM=xterm-256color"});
}

std::string TmuxSession::Read(std::string_view name) const {
  // A file that is not there reads as an empty string.
  std::ifstream in(dir_ / (name_ + "-" + std::string(name)));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

errors::Status TmuxSession::Start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const EnvVars& env, int columns, int rows) {
  auto file = [this](std::string_view what) { return ShellQuote((dir_ / (name_ + "-" + std::string(what))).native()); };
  std::string script = "#!/bin/sh\n";
  for (const std::string& entry : env.entries()) {
    const auto eq = entry.find('=');
    // KEY=a=b becomes export KEY='a=b', and an entry without an equals sign becomes unset.
    script += eq == std::string::npos
                  ? "unset " + entry + "\n"
                  : "export " + entry.substr(0, eq) + "=" + ShellQuote(entry.substr(eq + 1)) + "\n";
  }
  if (record_) {
    // The recording starts once the window exists; nothing is written to it before the recorder is there.
    script += "while [ ! -e " + file("output") + " ]; do sleep 0.05; done\n";
  }
  script += "stty -g > " + file("stty-before") + "\n";
  script += "echo " + std::string(kBeforeMarker) + "\n";
  // The echo of $? must stay the very next command after the program, or it would report another
  // command's status.
  script += ShellQuote(program.native());
  for (const std::string& a : args) {
    script += " " + ShellQuote(a);
  }
  // The status file appears whole, once everything else is recorded, and before the marker that tells the
  // test to read it.
  script += "\necho \"exit=$?\" > " + file("status.tmp") + "\n";
  script += "stty -g > " + file("stty-after") + "\n";
  script += "mv " + file("status.tmp") + " " + file("status") + "\n";
  script += "echo " + std::string(kAfterMarker) + "\n";
  // tmux closes a window when its command ends, so the sleep keeps the final screen readable.
  script += "exec sleep 600\n";
  const std::filesystem::path path = dir_ / (name_ + "-run.sh");
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // tmux runs it.
  std::ofstream(path) << script;
  auto run = Tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
                   "/bin/sh " + ShellQuote(path.native())});
  if (run.exit_status != 0) {
    return errors::Failf("tmux new-session: %s", run.stderr_text);
  }
  // Set before pipe-pane, so the destructor stops the server even when recording fails.
  started_ = true;
  if (record_) {
    auto piped = Tmux({"pipe-pane", "-o", "cat > " + file("output")});
    if (piped.exit_status != 0) {
      return errors::Failf("tmux pipe-pane: %s", piped.stderr_text);
    }
  }
  return {};
}

std::string TmuxSession::Output() const { return Read("output"); }

std::string TmuxSession::Title() const { return Tmux({"display-message", "-p", "#{pane_title}"}).stdout_text; }

std::string TmuxSession::Screen() const { return Tmux({"capture-pane", "-p"}).stdout_text; }

bool TmuxSession::WaitFor(std::string_view needle) const {
  // 600 rounds of 50 ms make at least 30 seconds before giving up.
  for (int i = 0; i < 600; ++i) {
    if (Screen().find(needle) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool TmuxSession::Keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> args = {"send-keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  // True means tmux took the keys, not that the program has acted on them.
  return Tmux(args).exit_status == 0;
}

std::string TmuxSession::Ended(std::string_view title) const {
  EXPECT_TRUE(WaitFor(kAfterMarker)) << Screen();
  const std::string screen = Screen();
  EXPECT_THAT(screen, ::testing::HasSubstr(std::string(kBeforeMarker) + "\n"));
  // `title` must not be empty: an empty string is found in any screen and would fail this check.
  EXPECT_THAT(screen, ::testing::Not(::testing::HasSubstr(std::string(title))));
  const std::string before = Read("stty-before");
  // Without this, two missing files would compare as equal.
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(Read("stty-after"), before);
  return Read("status");
}

}  // namespace quorvane::test
