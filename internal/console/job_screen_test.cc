#include "internal/console/job_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <vector>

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

TEST(JobScreenTest, EachKindOfScreenHasItsQuitKeys) {
  struct Case {
    std::string key;
    bool all, esc_ctrl_c, q_ctrl_c;
  };
  for (const Case& c : std::vector<Case>{{"q", true, false, true},
                                         {"esc", true, true, false},
                                         {"ctrl+c", true, true, true},
                                         {"enter", false, false, false},
                                         {"Q", false, false, false}}) {
    EXPECT_EQ(IsQuitKey(c.key), c.all) << c.key;
    EXPECT_EQ(IsQuitKey(c.key, QuitKeys::kEscCtrlC), c.esc_ctrl_c) << c.key;
    EXPECT_EQ(IsQuitKey(c.key, QuitKeys::kQCtrlC), c.q_ctrl_c) << c.key;
  }
}

// Leaving ends the event loop, and a model that keeps whether it is leaving says so.
TEST(JobScreenTest, LeaveEndsTheLoop) {
  struct Marked {
    bool quitting = false;
  };
  auto [marked, quit] = Leave(Marked{});
  EXPECT_TRUE(marked.quitting);
  EXPECT_EQ(quit.kind(), tui::Cmd::Kind::kQuit);
  EXPECT_EQ(Leave(TenLines{.keys = 3}).second.kind(), tui::Cmd::Kind::kQuit);
  EXPECT_EQ(Leave(TenLines{.keys = 3}).first.keys, 3);
}

// Only the spinner's own tick turns it; any other message is left to the model.
TEST(JobScreenTest, TurnSpinnerTakesOnlyTheSpinnersTick) {
  tui::Spinner spinner;
  EXPECT_FALSE(TurnSpinner(spinner, tui::Msg(RevealNextMsg{})));
  EXPECT_EQ(spinner.FrameIndex(), 0);
  const std::vector<tui::Msg> tick = tui::RunNow(spinner.Tick());
  ASSERT_EQ(tick.size(), 1u);
  const std::optional<tui::Cmd> next = TurnSpinner(spinner, tick.front());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Delay(), spinner.Interval());
  EXPECT_EQ(spinner.FrameIndex(), 1);
  // Another spinner's tick is taken, and changes nothing.
  const tui::Spinner other;
  const std::optional<tui::Cmd> none = TurnSpinner(spinner, tui::RunNow(other.Tick()).front());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(spinner.FrameIndex(), 1);
}

// A recorded job gives the model its outcome unchanged and keeps it for after the loop.
TEST(JobScreenTest, RecordedKeepsTheOutcome) {
  struct Done {
    std::string path;
    std::optional<errors::Error> err;
  };
  auto record = std::make_shared<JobRecord>();
  const std::function<Done(const std::string&, bool)> job = [](const std::string& path, bool fail) {
    return fail ? Done{.err = errors::New("disk full")} : Done{.path = path};
  };
  const auto recorded = Recorded(job, record, [](const Done& done, JobRecord& kept) {
    kept.err = done.err;
    kept.written = done.err ? "" : "Wrote: " + done.path + "\n";
  });
  EXPECT_EQ(recorded("a.txt", false).path, "a.txt");
  EXPECT_EQ(record->written, "Wrote: a.txt\n");
  EXPECT_FALSE(record->err);
  EXPECT_TRUE(recorded("b.txt", true).err);
  ASSERT_TRUE(record->err);
  EXPECT_EQ(record->err->Text(), "disk full");
}

// The exit status after a job screen, and what is said on the way out.
TEST(JobScreenTest, FinishJobScreenDecidesTheStatus) {
  const errors::Status ok;
  const errors::Status broken = std::unexpected(errors::New("no terminal"));
  const JobRecord nothing;
  const JobRecord failed{.err = errors::New("disk full")};
  const JobRecord wrote{.written = "Wrote: a.txt\n"};
  struct Case {
    std::string name;
    const errors::Status& screen;
    bool shown;
    const JobRecord& record;
    int status;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {"done", ok, false, wrote, 0, "", ""},
           {"left before the job", ok, false, nothing, 0, "", ""},
           {"failure shown", ok, true, failed, 1, "", ""},
           {"failure shown before the job", ok, true, nothing, 1, "", ""},
           {"left while the job failed", ok, false, failed, 1, "", "Error: disk full\n"},
           {"screen broke, job failed", broken, false, failed, 1, "", "TUI error: no terminal\nError: disk full\n"},
           {"screen broke, job wrote", broken, false, wrote, 1, "Wrote: a.txt\n", "TUI error: no terminal\n"},
       }) {
    std::ostringstream out, err;
    std::streambuf* const cout = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const cerr = std::cerr.rdbuf(err.rdbuf());
    const int status = FinishJobScreen(c.screen, c.shown, c.record);
    std::cout.rdbuf(cout);
    std::cerr.rdbuf(cerr);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::console
