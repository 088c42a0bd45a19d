// The full-screen interface as a value: the spinner while the checks run, the reveal of the recorded lines,
// the summary box, the keys and the wrapping width, with the run replaced by fakes.
#include <cctype>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-check/tui_model.h"
#include "platform/text/cells.h"
#include "platform/tui/palette.h"
#include "test/tui_drive.h"

namespace quorvane::check {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using test::Plain;

CheckResult Lines(int pass, int warn, int fail) {
  CheckResult r;
  for (int i = 0; i < pass; ++i) {
    r.passed++;
    r.steps.push_back({.message = "passed line " + std::to_string(i), .status = "pass"});
  }
  for (int i = 0; i < warn; ++i) {
    r.warnings++;
    r.steps.push_back({.message = "warned line " + std::to_string(i), .status = "warn"});
  }
  for (int i = 0; i < fail; ++i) {
    r.errors++;
    r.steps.push_back({.message = "failed line " + std::to_string(i), .status = "fail"});
  }
  return r;
}

std::pair<CheckTUIModel, tui::Cmd> Done(const CheckTUIModel& m, CheckResult result) {
  return m.Update(CheckDoneMsg{std::move(result)});
}

TEST(CheckTUIModelTest, SpinnerAndTheRunStartTogetherAndQCancels) {
  int runs = 0;
  int quits = 0;
  CheckTUIModel m = NewCheckTUIModel({.run = [&runs]() -> tui::Msg {
                                        ++runs;
                                        return CheckDoneMsg{Lines(1, 0, 0)};
                                      },
                                      .on_quit = [&quits] { ++quits; }});
  EXPECT_TRUE(m.running);
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr(" Quorvane Configuration Check "));
  EXPECT_THAT(view, HasSubstr("⣾  Checking configuration..."));
  EXPECT_THAT(view, HasSubstr("Press q to cancel"));

  std::vector<tui::Msg> first = tui::RunNow(m.Init());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].Is<tui::SpinnerTickMsg>());
  EXPECT_TRUE(first[1].Is<CheckDoneMsg>());
  EXPECT_EQ(runs, 1);

  for (const std::string key : {"q", "esc", "ctrl+c"}) {
    auto [left, cmd] = m.Update(tui::KeyMsg{.name = key});
    EXPECT_TRUE(left.quitting) << key;
    EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kQuit) << key;
  }
  EXPECT_EQ(quits, 3);
  auto [stays, none] = m.Update(tui::KeyMsg{.name = "x"});
  EXPECT_FALSE(stays.quitting);
  EXPECT_FALSE(none);
}

TEST(CheckTUIModelTest, TwelveLinesRevealedEightyMillisecondsApartTheBoxWithTheLast) {
  auto [m, cmd] = Done(NewCheckTUIModel({}), Lines(10, 1, 1));
  EXPECT_FALSE(m.running);
  std::chrono::milliseconds waited{0};
  for (int shown = 0; shown < 12; ++shown) {
    ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::kTick) << shown;
    ASSERT_TRUE(cmd.Message().Is<console::RevealNextMsg>());
    waited += cmd.Delay();
    const std::string view = Plain(m.View());
    EXPECT_EQ(m.revealed, shown);
    EXPECT_FALSE(m.all_done);
    EXPECT_THAT(view, Not(HasSubstr("Result:")));
    EXPECT_THAT(view, Not(HasSubstr("Press q")));  // no key hint until the last line shows
    std::tie(m, cmd) = m.Update(cmd.Message());
  }
  EXPECT_EQ(waited, std::chrono::milliseconds(960));
  EXPECT_FALSE(cmd);
  EXPECT_TRUE(m.all_done);
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [✓] passed line 0\n"));
  EXPECT_THAT(view, HasSubstr("  [⚠] warned line 0\n"));
  EXPECT_THAT(view, HasSubstr("  [✗] failed line 0\n"));
  EXPECT_THAT(view, HasSubstr("10 passed, 1 warning(s), 1 error(s)"));
  EXPECT_THAT(view, HasSubstr("Result: FAIL"));
  EXPECT_THAT(view, HasSubstr("╭"));
  EXPECT_THAT(view, HasSubstr("Press q to quit"));
}

TEST(CheckTUIModelTest, UnrevealedLinesArePlaceholders) {
  auto [m, cmd] = Done(NewCheckTUIModel({}), Lines(3, 0, 0));
  std::tie(m, cmd) = m.Update(console::RevealNextMsg{});
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [✓] passed line 0\n  [ .. ] ...\n  [ .. ] ...\n"));
  EXPECT_THAT(view, Not(HasSubstr("passed line 1")));
  EXPECT_THAT(m.View(), HasSubstr(tui::palette::kPending.Render("[ .. ]")));
}

TEST(CheckTUIModelTest, NoLinesGiveTheBoxAtOnce) {
  auto [m, cmd] = Done(NewCheckTUIModel({}), CheckResult{});
  EXPECT_FALSE(cmd);
  EXPECT_TRUE(m.all_done);
  EXPECT_THAT(Plain(m.View()), HasSubstr("0 passed, 0 warning(s), 0 error(s)"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("Result: PASS"));
  // A stray reveal changes nothing.
  auto [again, none] = m.Update(console::RevealNextMsg{});
  EXPECT_FALSE(none);
  EXPECT_TRUE(again.all_done);
}

TEST(CheckTUIModelTest, VerdictAndItsColour) {
  const struct {
    std::string name;
    CheckResult result;
    std::string verdict;
    const tui::Style* colour;
  } kCases[] = {
      {"failures only", Lines(0, 0, 2), "Result: FAIL", &tui::palette::kError},
      {"warnings", Lines(2, 1, 0), "Result: PASS (with warnings)", &tui::palette::kWarning},
      {"passes", Lines(2, 0, 0), "Result: PASS", &tui::palette::kSuccess},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [m, cmd] = Done(NewCheckTUIModel({}), c.result);
    m = test::Drive(std::move(m), cmd);
    ASSERT_TRUE(m.all_done);
    const std::string view = m.View();
    EXPECT_THAT(Plain(view), HasSubstr(c.verdict));
    EXPECT_THAT(view, HasSubstr(c.colour->Sgr()));
    const std::size_t verdict_at = Plain(view).find(c.verdict);
    ASSERT_NE(verdict_at, std::string::npos);
    EXPECT_EQ(Plain(view).find("Result:", verdict_at + 1), std::string::npos);
  }
}

TEST(CheckTUIModelTest, MessagesWrapAtTheWindowWidthWithinItsLimits) {
  CheckResult r;
  r.passed = 1;
  r.steps.push_back({.message = std::string(200, 'x'), .status = "pass"});
  const struct {
    std::string name;
    std::optional<int> width;
    std::size_t first_line;  // cells of message beside the mark
  } kCases[] = {
      {"before any size: 80", std::nullopt, 68},
      {"width 0: 80", 0, 68},
      {"narrow: its own width", 20, 8},
      {"wide", 120, 108},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CheckTUIModel m = NewCheckTUIModel({});
    if (c.width) {
      std::tie(m, std::ignore) = m.Update(tui::WindowSizeMsg{.width = *c.width, .height = 60});
    }
    auto [done, cmd] = Done(m, r);
    done = test::Drive(std::move(done), cmd);
    const std::string view = Plain(done.View());
    EXPECT_THAT(view, HasSubstr("  [✓] " + std::string(c.first_line, 'x') + "\n      x"));
    if (c.width == 20) {
      // The summary box too fits the screen, its counts wrapped inside it.
      for (std::size_t at = 0, nl; at < view.size(); at = nl + 1) {
        nl = std::min(view.find('\n', at), view.size());
        EXPECT_LE(text::CellWidth(view.substr(at, nl - at)), 20) << view.substr(at, nl - at);
      }
      EXPECT_THAT(view, HasSubstr("1 passed, 0"));
    }
  }
}

// On a screen of 14 lines the 11 lines below the title hold 30 recorded ones: the reveal keeps the newest in
// sight at the bottom; a scroll key stops the following, End takes it up again, and the end of the run shows
// the box however the view was scrolled.
TEST(CheckTUIModelTest, TheViewFollowsTheNewestLineAndEndsOnTheBox) {
  CheckTUIModel m = NewCheckTUIModel({});
  std::tie(m, std::ignore) = m.Update(tui::WindowSizeMsg{.width = 80, .height = 14});
  auto [revealing, cmd] = Done(m, Lines(29, 0, 1));
  m = revealing;
  for (int i = 0; i < 20; ++i) {
    std::tie(m, cmd) = m.Update(console::RevealNextMsg{});
  }
  std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [✓] passed line 9\n"));
  EXPECT_THAT(view, HasSubstr("  [✓] passed line 19\n"));  // the newest, the last line in sight
  EXPECT_THAT(view, Not(HasSubstr("passed line 8\n")));
  EXPECT_THAT(view, Not(HasSubstr("[ .. ]")));
  EXPECT_EQ(std::ranges::count(view, '\n'), 13);

  // Scrolled back, the view stays where the user put it while lines come.
  std::tie(m, std::ignore) = m.Update(tui::KeyMsg{.name = "pgup"});
  std::tie(m, std::ignore) = m.Update(console::RevealNextMsg{});
  view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [✓] passed line 0\n"));
  EXPECT_THAT(view, Not(HasSubstr("passed line 20")));
  std::tie(m, std::ignore) = m.Update(tui::KeyMsg{.name = "end"});
  EXPECT_THAT(Plain(m.View()), HasSubstr("  [✓] passed line 20\n"));
  std::tie(m, std::ignore) = m.Update(tui::KeyMsg{.name = "home"});

  m = test::Drive(std::move(m), cmd);
  ASSERT_TRUE(m.all_done);
  view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("Result: FAIL"));
  // 30 lines, an empty one, the box with its margin: 39, of which the last 9 are in sight.
  EXPECT_THAT(view, HasSubstr("Lines 31-39 of 39 · ↑/↓ PgUp/PgDn Home/End to scroll · Press q to quit"));
  EXPECT_EQ(std::ranges::count(view, '\n'), 13);
  std::tie(m, std::ignore) = m.Update(tui::KeyMsg{.name = "k"});
  std::tie(m, std::ignore) = m.Update(tui::KeyMsg{.name = "up"});
  EXPECT_THAT(Plain(m.View()), HasSubstr("  [✗] failed line 0\n"));
  std::tie(m, std::ignore) = m.Update(tui::KeyMsg{.name = "home"});
  view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [✓] passed line 0\n"));
  EXPECT_THAT(view, HasSubstr("Lines 1-9 of 39"));
  EXPECT_THAT(view, Not(HasSubstr("Result:")));
}

// A report of more than a hundred lines on a 20-column screen: the scroll hint gives up its margin and its
// first line before it would push q out of sight, and no line is wider than the screen.
TEST(CheckTUIModelTest, ALongReportOnATinyScreenKeepsQInSight) {
  const struct {
    int width;
    std::string_view hint;  // the last line's form; N stands for a line number
  } kCases[] = {
      {30, "  ↑/↓ N-N/N · q"},
      {20, "↑/↓ N-N/N · q"},
      {15, "↑/↓ N/N · q"},
      {10, "↑/↓ · q"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    CheckTUIModel m = NewCheckTUIModel({});
    std::tie(m, std::ignore) = m.Update(tui::WindowSizeMsg{.width = c.width, .height = 6});
    auto [done, cmd] = Done(m, Lines(110, 0, 1));
    done = test::Drive(std::move(done), cmd);
    const std::string view = Plain(done.View());
    for (std::size_t at = 0, nl; at < view.size(); at = nl + 1) {
      nl = std::min(view.find('\n', at), view.size());
      EXPECT_LE(text::CellWidth(view.substr(at, nl - at)), c.width) << view.substr(at, nl - at);
    }
    std::string last = view.substr(view.rfind('\n') + 1);
    std::string form;
    for (std::size_t k = 0; k < last.size(); ++k) {
      if (std::isdigit(static_cast<unsigned char>(last[k]))) {
        form += 'N';
        while (k + 1 < last.size() && std::isdigit(static_cast<unsigned char>(last[k + 1]))) {
          ++k;
        }
      } else {
        form += last[k];
      }
    }
    EXPECT_EQ(form, c.hint) << view;
  }
}

// A run that fits the screen does not scroll: no position in the hint, the scroll keys change nothing.
TEST(CheckTUIModelTest, ARunThatFitsDoesNotScroll) {
  CheckTUIModel m = NewCheckTUIModel({});
  std::tie(m, std::ignore) = m.Update(tui::WindowSizeMsg{.width = 80, .height = 40});
  auto [done, cmd] = Done(m, Lines(3, 0, 0));
  m = test::Drive(std::move(done), cmd);
  const std::string before = m.View();
  for (const std::string key : {"up", "down", "pgdown", "home", "end", "j", "k"}) {
    std::tie(m, std::ignore) = m.Update(tui::KeyMsg{.name = key});
    EXPECT_EQ(m.View(), before) << key;
  }
  EXPECT_THAT(Plain(before), HasSubstr("\n  Press q to quit"));
  EXPECT_THAT(Plain(before), Not(HasSubstr("Lines ")));
}

TEST(CheckTUIModelTest, NoResultSaysSo) {
  CheckTUIModel m = NewCheckTUIModel({});
  m.running = false;
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  No results available\n"));
  EXPECT_THAT(view, HasSubstr("Press q to quit"));
}

}  // namespace
}  // namespace quorvane::check
