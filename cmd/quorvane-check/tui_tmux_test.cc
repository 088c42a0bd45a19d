// The full-screen interface in a real terminal emulator (tmux), driven by keys as a user would.
#include <algorithm>
#include <array>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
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

// A home whose lines run past a 120x40 screen, its failure below the first screenful: once all lines are
// shown the view ends on the box with the verdict; Home, PgDn, j/k, the arrows and End move it, and paging
// down from the top brings every failed line into sight before the box.
TEST_F(CheckTmuxTest, LinesPastTheScreenScrollAndTheRunEndsOnTheVerdict) {
  Managed();
  Start(120);
  ASSERT_TRUE(session_->WaitFor("Press q to quit")) << Screen();
  // Where the window is, from the hint: its first and last line and the count.
  const auto window = [this] {
    std::smatch m;
    const std::string screen = Screen();
    static const std::regex kHint(R"(Lines (\d+)-(\d+) of (\d+) · ↑/↓ PgUp/PgDn Home/End to scroll · Press q to quit)");
    EXPECT_TRUE(std::regex_search(screen, m, kHint)) << screen;
    return m.empty() ? std::array<int, 3>{} : std::array<int, 3>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
  };
  std::string screen = Screen();
  EXPECT_THAT(screen, HasSubstr("Result: FAIL"));
  EXPECT_THAT(screen, HasSubstr("[✗] X25519 encryption: .pub does NOT match private key\n"));
  const std::array<int, 3> shown = window();
  const int total = shown[2];
  const int lines = shown[1] - shown[0] + 1;
  EXPECT_EQ(shown[1], total);
  EXPECT_EQ(lines, 40 - 2 - 3);  // the title and its empty line above, the hint and its blank lines below
  ASSERT_GT(total, 2 * lines);
  // at presses `key` and waits until the window starts at line `first`.
  const auto at = [&](std::string_view key, int first) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(session_->Keys({std::string(key)}));
    EXPECT_TRUE(session_->WaitFor(text::Sprintf("Lines %d-%d of", first, first + lines - 1))) << Screen();
  };

  at("Home", 1);
  screen = Screen();
  EXPECT_THAT(screen, HasSubstr("[✓] Environment: prod (default)"));
  EXPECT_THAT(screen, Not(HasSubstr("Result:")));
  // Paging down from the top: each page keeps one line of the last; every failed line comes into sight.
  std::set<std::string> failed;
  for (int top = 1;; top += lines - 1) {
    std::istringstream rows(Screen());
    for (std::string row; std::getline(rows, row);) {
      if (row.find("[✗]") != std::string::npos) {
        failed.insert(row);
      }
    }
    if (Screen().find("Result: FAIL") != std::string::npos) {
      break;
    }
    ASSERT_LT(top, total) << Screen();
    at("PageDown", std::min(top + lines - 1, total - lines + 1));
  }
  EXPECT_THAT(Screen(), HasSubstr("1 error(s)"));
  EXPECT_EQ(failed.size(), 1u);
  at("PageUp", total - 2 * lines + 2);
  at("k", total - 2 * lines + 1);
  at("Up", total - 2 * lines);
  at("j", total - 2 * lines + 1);
  at("Down", total - 2 * lines + 2);
  at("End", total - lines + 1);
  EXPECT_THAT(Screen(), HasSubstr("Result: FAIL"));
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
  test::SaveConfig(c, home_.Path());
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
