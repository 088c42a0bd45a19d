// The full-screen interface in a real terminal emulator (tmux), driven by keys as a user would: menus, the
// signing, the result, and a console left as it was found after q, Esc or Ctrl+C.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/program_fixture.h"
#include "test/tmux_session.h"

namespace quorvane::sign {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using SignProgramFixture = test::ProgramFixture;

class SignTmuxTest : public SignProgramFixture {
 protected:
  // Start opens a 100x40 tmux window running quorvane-sign with `args` in this home.
  void Start(const std::vector<std::string>& args) {
    session_ = std::make_unique<test::TmuxSession>(tmp_.Path(), "tmux-" + std::to_string(++runs_));
    auto started = session_->Start(test::ProgramPath("quorvane-sign"), args, Env());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  std::string Screen() const { return session_->Screen(); }
  bool WaitFor(std::string_view needle) const { return session_->WaitFor(needle); }
  void Keys(std::vector<std::string> keys) const { ASSERT_TRUE(session_->Keys(keys)); }
  std::string Ended() const { return session_->Ended("Quorvane Sign"); }
  void TwoProfiles() {
    AddProfile("beta", "beta");
    AddProfile("acme", "active");
    Install("acme");
  }

  std::unique_ptr<test::TmuxSession> session_;
  int runs_ = 0;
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

TEST_F(SignTmuxTest, QEscAndCtrlCInAMenuLeaveWithoutSigningAndExitZero) {
  for (const std::string key : {"q", "Escape", "C-c"}) {
    SCOPED_TRACE(key);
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

// A signing that failed ends the program with status 1, whether the user saw the failure or left while the
// signing ran (its error is then printed once the console is back).
TEST_F(SignTmuxTest, AFailedSigningExitsOne) {
  InstallOne({DeadAuthority()});
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool wait_for_error;
  } kCases[] = {
      {"unknown profile, shown", {doc_.native(), "--profile", "nobody", "--no-timestamp"}, true},
      {"required timestamp unavailable, left at once", {doc_.native(), "--tsa"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(c.args);
    if (c.wait_for_error) {
      ASSERT_TRUE(WaitFor("Press q to quit")) << Screen();
      EXPECT_THAT(Screen(), HasSubstr("Error: "));
    } else {
      ASSERT_TRUE(WaitFor("Document: contract.pdf")) << Screen();
    }
    Keys({"q"});
    EXPECT_EQ(Ended(), "exit=1\n");
    EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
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
