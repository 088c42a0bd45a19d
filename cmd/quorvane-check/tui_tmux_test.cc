// The full-screen interface in a real terminal emulator (tmux), driven by keys as a user would.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-check/check_machine.h"
#include "test/tmux_session.h"
#include "test/testing.h"

namespace quorvane::check {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kTitle = "Quorvane Configuration Check";

class CheckTmuxTest : public testutil::CheckMachine {
 protected:
  void Start(int columns = 100) {
    session_ = std::make_unique<test::TmuxSession>(tmp_.Path(), "tmux");
    auto started = session_->Start(test::ProgramPath("quorvane-check"), {"-tui"}, Env(), columns);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  std::string Screen() const { return session_->Screen(); }

  std::unique_ptr<test::TmuxSession> session_;
};

TEST_F(CheckTmuxTest, AfterTheRunOnlyRecordedLinesWithMarksAndTheBoxThenQLeaves) {
  home_.Write("config.json", R"({"version":"3.6","displayName":"","activeProfile":"","profiles":{},
                                 "trustRegistries":[{"did":"did:key:z6Mk","name":"Keyed"}]})");
  Start(60);  // messages wrap under their first character
  ASSERT_TRUE(session_->WaitFor("Press q to quit")) << Screen();
  const std::string screen = Screen();
  EXPECT_THAT(screen, HasSubstr(std::string(kTitle)));
  EXPECT_THAT(screen, HasSubstr("  [✓] Environment: prod (default) — API host\n      enrol.quorvane.net\n"));
  EXPECT_THAT(screen, HasSubstr("  [⚠] Version: 3.6 (expected 3.0 to 3.5)\n"));
  EXPECT_THAT(screen, HasSubstr("  [⚠] Missing or empty 'displayName'\n"));
  EXPECT_THAT(screen, HasSubstr("  [✗] Missing or empty 'profiles' dictionary\n"));
  EXPECT_THAT(screen, HasSubstr("  [✗] Keyed: cannot derive an endpoint from\n"
                                "      did:key:z6Mk — add an \"endpoint\" field\n"));
  EXPECT_THAT(screen, HasSubstr("2 passed, 2 warning(s), 2 error(s)"));
  EXPECT_THAT(screen, HasSubstr("Result: FAIL"));
  EXPECT_THAT(screen, HasSubstr("╭"));
  // The plain report's own lines are not shown: section titles, information lines, the overview.
  EXPECT_THAT(screen, Not(HasSubstr("── ")));
  EXPECT_THAT(screen, Not(HasSubstr("Active profile:")));
  EXPECT_THAT(screen, Not(HasSubstr("Configuration Check\n  ✓")));
  ASSERT_TRUE(session_->Keys({"q"}));
  EXPECT_EQ(session_->Ended(kTitle), "exit=0\n");
}

// Leaving while the checks wait on a registry that does not answer ends the program at once: it does not
// wait for that registry's time-out, so the checks never reach the registry after it.
TEST_F(CheckTmuxTest, QWhileTheChecksRunEndsAtOnce) {
  test::TrustRegistryDouble& stuck = StartRegistry();
  stuck.ServeOwnDocument(text::Sprintf(R"({"id":%q})", stuck.Did()));
  stuck.SetFault({.kind = test::TrqpFault::kHold});
  test::TrustRegistryDouble& next = StartRegistry();
  next.ServeOwnDocument(text::Sprintf(R"({"id":%q})", next.Did()));
  config::Config c;
  c.version = "3.5";
  c.trust_registries = {{.did = stuck.Did(), .endpoint = stuck.Url()}, {.did = next.Did(), .endpoint = next.Url()}};
  testutil::SaveConfig(c, home_.Path());
  Start();
  ASSERT_TRUE(session_->WaitFor("Checking configuration...")) << Screen();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stuck.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(stuck.Requests().size(), 2u);  // its document, then the query it holds
  ASSERT_TRUE(session_->Keys({"q"}));
  EXPECT_EQ(session_->Ended(kTitle), "exit=0\n");
  EXPECT_TRUE(next.Requests().empty());
  stuck.Release();
}

}  // namespace
}  // namespace quorvane::check
