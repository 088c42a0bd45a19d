#include "internal/console/job_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tui_drive.h"

namespace quorvane::console {
namespace {

using ::testing::HasSubstr;

// A view of ten numbered lines that counts the keys it was given.
struct TenLines {
  int keys = 0;
  tui::Cmd Init() const { return {}; }
  std::pair<TenLines, tui::Cmd> Update(const tui::Msg& msg) const {
    TenLines next = *this;
    if (msg.Is<tui::KeyMsg>()) {
      ++next.keys;
    }
    return {next, {}};
  }
  std::string View() const { return "1\n2\n3\n4\n5\n6\n7\n8\n9\n10"; }
};

Scrolling<TenLines> Send(Scrolling<TenLines> m, tui::Msg msg) { return m.Update(msg).first; }
Scrolling<TenLines> Key(Scrolling<TenLines> m, std::string name) { return Send(std::move(m), tui::KeyMsg{.name = name}); }

// A screen too short follows the end of the view; the scroll keys move the window and go no further than
// the view, and every other key, and every key while the view fits, reaches the model.
TEST(ScrollingTest, FollowsTheEndAndScrollsOnlyWhatDoesNotFit) {
  Scrolling<TenLines> m{TenLines{}};
  EXPECT_EQ(m.View(), TenLines{}.View());  // no size known: all of it
  m = Send(m, tui::WindowSizeMsg{.width = 20, .height = 4});
  EXPECT_EQ(test::Plain(m.View()), "8\n9\n10\n↑/↓ 8-10/10");
  m = Key(m, "up");
  EXPECT_EQ(test::Plain(m.View()), "7\n8\n9\n↑/↓ 7-9/10");
  m = Key(Key(m, "home"), "up");
  EXPECT_EQ(test::Plain(m.View()), "1\n2\n3\n↑/↓ 1-3/10");
  m = Key(m, "pgdown");
  EXPECT_THAT(test::Plain(m.View()), HasSubstr("↑/↓ 3-5/10"));
  m = Key(Key(m, "end"), "down");
  EXPECT_THAT(test::Plain(m.View()), HasSubstr("↑/↓ 8-10/10"));
  EXPECT_EQ(m.Inner().keys, 0);
  m = Key(m, "q");
  EXPECT_EQ(m.Inner().keys, 1);
  m = Key(Send(m, tui::WindowSizeMsg{.width = 20, .height = 40}), "up");
  EXPECT_EQ(m.Inner().keys, 2);
  EXPECT_EQ(m.View(), TenLines{}.View());
}

// A model with a menu of its own scrolls only while it says so: until then its view is whole and the arrow
// keys are its own.
struct MenuThenOutcome : TenLines {
  bool outcome = false;
  bool ScrollsNow() const { return outcome; }
  std::pair<MenuThenOutcome, tui::Cmd> Update(const tui::Msg& msg) const {
    MenuThenOutcome next = *this;
    next.keys += msg.Is<tui::KeyMsg>() ? 1 : 0;
    next.outcome = next.outcome || msg.Is<RevealNextMsg>();
    return {next, {}};
  }
};

TEST(ScrollingTest, AModelSaysWhenItScrolls) {
  Scrolling<MenuThenOutcome> m{MenuThenOutcome{}};
  m = m.Update(tui::WindowSizeMsg{.width = 20, .height = 4}).first;
  m = m.Update(tui::KeyMsg{.name = "up"}).first;
  EXPECT_EQ(m.Inner().keys, 1);
  EXPECT_EQ(m.View(), TenLines{}.View());
  m = m.Update(tui::Msg(RevealNextMsg{})).first;  // the outcome shows
  m = m.Update(tui::KeyMsg{.name = "up"}).first;
  EXPECT_EQ(m.Inner().keys, 1);
  EXPECT_EQ(test::Plain(m.View()), "7\n8\n9\n↑/↓ 7-9/10");
}

TEST(JobScreenTest, RevealsOneStepPerTickThenIsDone) {
  tui::StepList steps{.steps = {{.label = "a"}, {.label = "b"}}, .revealed = 2};
  bool done = false;
  EXPECT_EQ(RevealSteps(steps).Delay(), kRevealInterval);
  EXPECT_EQ(steps.revealed, 0);
  EXPECT_EQ(RevealOne(steps, done).Delay(), kRevealInterval);
  EXPECT_FALSE(done);
  EXPECT_FALSE(RevealOne(steps, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(steps.revealed, 2);
}

// However narrow the screen, an error is wrapped to it whole, its outside text made safe.
TEST(JobScreenTest, AnErrorFitsTheScreenWhole) {
  const std::string view = test::Plain(JobError(errors::New("decryption failed for \x1b[2Jname.pdf"), 20));
  EXPECT_EQ(view, "  Error: decryption\n  failed for\n  \\x1b[2Jname.pdf\n\n  Press q to quit");
}

}  // namespace
}  // namespace quorvane::console
