// The full-screen interface in a real terminal emulator (tmux), driven by keys as a user would: menus, the
// signing, the result, and a console left as it was found after q, Esc or Ctrl+C.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-sign/program_fixture.h"

namespace quorvane::sign {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

class SignTmuxTest : public SignProgramFixture {
 protected:
  void TearDown() override {
    if (started_) {
      Tmux({"kill-server"});
    }
  }
  test::RunResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", socket_.native()});
    return test::Run("/usr/bin/tmux", args, test::EnvVars{"TMUX", "TERM=xterm-256color"});
  }
  // Start opens a 100x40 tmux window running quorvane-sign with `args` in this home; when it ends, the shell
  // records its exit status and the terminal's mode and stays on screen.
  void Start(const std::vector<std::string>& args) {
    std::string script = "#!/bin/sh\n";
    const test::EnvVars env = Env();
    for (const std::string& entry : env.entries()) {
      const auto eq = entry.find('=');
      script += eq == std::string::npos ? "unset " + entry + "\n" : "export " + entry.substr(0, eq) + "=" +
                                                                        ShellQuote(entry.substr(eq + 1)) + "\n";
    }
    const std::string dir = tmp_.Path().native();
    script += "stty -g > " + ShellQuote(dir + "/stty-before") + "\n";
    script += "echo BEFORE-THE-INTERFACE\n";
    script += ShellQuote(test::ProgramPath("quorvane-sign").native());
    for (const std::string& a : args) {
      script += " " + ShellQuote(a);
    }
    script += "\necho \"exit=$?\" > " + ShellQuote(dir + "/status.tmp") + "\n";
    script += "stty -g > " + ShellQuote(dir + "/stty-after") + "\n";
    script += "echo AFTER-THE-INTERFACE\n";
    script += "mv " + ShellQuote(dir + "/status.tmp") + " " + ShellQuote(dir + "/status") + "\n";
    script += "exec sleep 600\n";
    const std::filesystem::path path = tmp_.Write("run.sh", script);
    auto run = Tmux({"new-session", "-d", "-x", "100", "-y", "40", "/bin/sh " + path.native()});
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    started_ = true;
  }
  std::string Screen() const { return Tmux({"capture-pane", "-p"}).stdout_text; }
  // WaitFor polls the screen until it shows `needle`; the generous limit only keeps a broken run from hanging.
  bool WaitFor(std::string_view needle) const {
    for (int i = 0; i < 600; ++i) {
      if (Screen().find(needle) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Keys(std::vector<std::string> keys) const {
    keys.insert(keys.begin(), "send-keys");
    ASSERT_EQ(Tmux(keys).exit_status, 0);
  }
  // Ended waits for the program to end and checks that the console is as it was: the shell's lines back on
  // the main screen, the interface gone, the terminal mode unchanged. Gives the exit status line.
  std::string Ended() const {
    EXPECT_TRUE(WaitFor("AFTER-THE-INTERFACE")) << Screen();
    const std::string screen = Screen();
    EXPECT_THAT(screen, HasSubstr("BEFORE-THE-INTERFACE\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Quorvane Sign")));
    const std::string before = ReadFile(tmp_.Path() / "stty-before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(ReadFile(tmp_.Path() / "stty-after"), before);
    return ReadFile(tmp_.Path() / "status");
  }
  void TwoProfiles() {
    AddProfile("beta", "beta");
    AddProfile("acme", "active");
    Install("acme");
  }

  std::filesystem::path socket_ = tmp_.Path() / "tmux.sock";
  bool started_ = false;
};

TEST_F(SignTmuxTest, ReplaceThenPickAProfileSignsAndQLeavesTheConsoleAsItWas) {
  TwoProfiles();
  std::ofstream(Sidecar()) << "old signature";
  Start({doc_.native(), "--no-timestamp"});
  ASSERT_TRUE(WaitFor("Replace it?")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("This document is already signed."));
  Keys({"1"});
  ASSERT_TRUE(WaitFor("Which identity should sign this document?")) << Screen();
  Keys({"Down"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("DOCUMENT SIGNED")) << Screen();
  const std::string result = Screen();
  EXPECT_THAT(result, HasSubstr("[PASS] Load signing profile — " + nginx_->Did()));
  EXPECT_THAT(result, HasSubstr("[PASS] Create signature — #beta"));
  EXPECT_THAT(result, HasSubstr("[PASS] Write .vrfy file — contract.pdf.vrfy"));
  EXPECT_THAT(result, HasSubstr("Time:    signer's clock only (--no-timestamp)"));
  ExpectVerifies(profiles_[0]);
  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=0\n");
}

TEST_F(SignTmuxTest, EscAndCtrlCInAMenuLeaveWithoutSigning) {
  for (const std::string key : {"Escape", "C-c"}) {
    SCOPED_TRACE(key);
    if (started_) {
      Tmux({"kill-server"});
      started_ = false;
      std::filesystem::remove(tmp_.Path() / "status");
      socket_ = tmp_.Path() / ("tmux-" + key + ".sock");  // a fresh server for each run
    }
    if (profiles_.empty()) {
      TwoProfiles();
      std::ofstream(Sidecar()) << "old signature";
    }
    Start({doc_.native(), "--no-timestamp"});
    ASSERT_TRUE(WaitFor("Replace it?")) << Screen();
    Keys({key});
    EXPECT_EQ(Ended(), "exit=0\n");
    EXPECT_EQ(ReadFile(Sidecar()), "old signature");
  }
}

TEST_F(SignTmuxTest, QuitWhileSigningNeverLeavesATornSidecar) {
  StartTsas(1);
  InstallOne({Authority(0)});
  std::ofstream(Sidecar()) << "old signature";
  Start({doc_.native(), "--if-exists", "replace"});
  ASSERT_TRUE(WaitFor("Document: contract.pdf")) << Screen();
  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=0\n");
  // Either the old signature is still whole or the new one is complete; nothing half-written remains.
  const std::string now = ReadFile(Sidecar());
  if (now != "old signature") {
    ExpectVerifies(profiles_[0]);
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "contract.pdf.vrfy"}));
}

}  // namespace
}  // namespace quorvane::sign
