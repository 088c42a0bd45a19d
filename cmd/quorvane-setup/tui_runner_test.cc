// The profile selector and the runner as values: keys, the removal's question, the reveal of the steps
// with the runner's own messages fed in, the result box, widths and dismissal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/tui_runner.h"
#include "cmd/quorvane-setup/tui_selector.h"
#include "platform/text/cells.h"
#include "test/tui_drive.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::Plain;

tui::Msg RunnerKey(std::string name) { return tui::Msg(tui::KeyMsg{.name = std::move(name)}); }

// Unwraps a command that only sends a message. Any other kind, such as a tick or no command, gives
// a default Msg, so the Is<> checks below also prove that the command was a plain send.
tui::Msg RunnerSent(const tui::Cmd& cmd) { return cmd.kind() == tui::Cmd::Kind::kSend ? cmd.Message() : tui::Msg(); }

// Counts matches that do not overlap, since the search resumes past each one. The needle must not
// be empty, or the position would never advance.
int Count(const std::string& s, std::string_view needle) {
  int n = 0;
  for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The names are entered out of order so that the sorted listing is really tested, and "hr" has an
// empty key type so that its detail line must come out without parentheses.
config::Config ThreeProfiles() {
  config::Config c;
  c.profiles["zeta"] = {.did = "did:web:zeta.example", .key_type = "department"};
  c.profiles["active"] = {.did = "did:web:acme.example", .key_type = "org"};
  c.profiles["hr"] = {.did = "did:web:acme.example:public:hr", .key_type = ""};
  return c;
}

TEST(ProfileSelectorTest, ListsProfilesByNameWithTheirDetails) {
  const config::Config c = ThreeProfiles();
  const ProfileSelectorModel m = NewProfileSelector(MenuAction::kSwitchProfile, "Switch Active Profile", &c);
  EXPECT_EQ(m.profiles, (std::vector<std::string>{"active", "hr", "zeta"}));
  EXPECT_EQ(m.details, (std::vector<std::string>{"did:web:acme.example  (org)", "did:web:acme.example:public:hr",
                                                 "did:web:zeta.example  (department)"}));
  // The cursor mark takes the place of two of the blanks before a name, so the names stay aligned
  // whichever row is chosen.
  EXPECT_EQ(Plain(m.View()), "   Switch Active Profile   \n\n"
                             "  Select a profile:\n\n"
                             "  ▸ active\n      did:web:acme.example  (org)\n"
                             "    hr\n      did:web:acme.example:public:hr\n"
                             "    zeta\n      did:web:zeta.example  (department)\n"
                             "\n\n  ↑/↓: navigate • Enter: select • Esc: back");
}

// A profile name or DID with a line break in config.json is shown on its own line, escaped; the name handed
// back is the profile's as it is.
TEST(ProfileSelectorTest, AHostileNameOrDIDCannotBreakALine) {
  config::Config c;
  // The name imitates a second row with its own cursor mark, the DID imitates another detail line,
  // and the key type carries a terminal sequence that clears the screen. All three must come out
  // as visible escapes.
  c.profiles["a\n  \u25b8 forged"] = {.did = "did:web:x.example\n      did:web:forged", .key_type = "org\x1b[2J"};
  const ProfileSelectorModel m = NewProfileSelector(MenuAction::kRemoveProfile, "Remove Profile", &c);
  EXPECT_EQ(Plain(m.View()), "   Remove Profile   \n\n"
                             "  Select a profile:\n\n"
                             "  \u25b8 a\\n  \u25b8 forged\n      did:web:x.example\\n      did:web:forged  (org\\x1b[2J)\n"
                             "\n\n  ↑/↓: navigate • Enter: select • Esc: back");
  auto [confirming, none] = m.Update(RunnerKey("enter"));
  EXPECT_THAT(Plain(confirming.View()), HasSubstr("  Remove profile 'a\\n  \u25b8 forged' and delete its keys?"));
  // The question shows the escaped name, but the message must carry the raw one: it is the key in
  // profiles, and the escaped text would match no entry there.
  const tui::Msg chosen = RunnerSent(confirming.Update(RunnerKey("y")).second);
  ASSERT_TRUE(chosen.Is<ProfileSelectMsg>());
  EXPECT_EQ(chosen.Get<ProfileSelectMsg>()->profile_name, "a\n  \u25b8 forged");
}

TEST(ProfileSelectorTest, CursorStaysWithinTheListAndEnterChooses) {
  const config::Config c = ThreeProfiles();
  ProfileSelectorModel m = NewProfileSelector(MenuAction::kSwitchProfile, "Switch Active Profile", &c);
  // The rows run in sequence, each starting from the cursor the row before left. "k" and "up" at
  // the top stay on 0, the second "j" at the bottom stays on 2, "x" moves nothing, and the last
  // "k" leaves the cursor on 1.
  const struct {
    std::string key;
    int cursor;
  } kSteps[] = {{"k", 0}, {"up", 0}, {"j", 1}, {"down", 2}, {"j", 2}, {"x", 2}, {"k", 1}};
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.key);
    auto [next, cmd] = m.Update(RunnerKey(s.key));
    EXPECT_EQ(next.cursor, s.cursor);
    EXPECT_FALSE(cmd);
    m = next;
  }
  EXPECT_EQ(m.Update(tui::Msg(tui::WindowSizeMsg{.width = 10})).first.cursor, 1);
  // In the list Ctrl+C gives no command; Esc is the key that goes back. The removal question
  // differs, as it takes Ctrl+C as a refusal.
  EXPECT_FALSE(m.Update(RunnerKey("ctrl+c")).second);
  const tui::Msg chosen = RunnerSent(m.Update(RunnerKey("enter")).second);
  ASSERT_TRUE(chosen.Is<ProfileSelectMsg>());
  EXPECT_EQ(chosen.Get<ProfileSelectMsg>()->action, MenuAction::kSwitchProfile);
  // Cursor 1 is "hr" in the sorted order active, hr, zeta.
  EXPECT_EQ(chosen.Get<ProfileSelectMsg>()->profile_name, "hr");
  EXPECT_TRUE(RunnerSent(m.Update(RunnerKey("esc")).second).Is<FormCancelMsg>());
}

TEST(ProfileSelectorTest, WithoutProfilesOnlyEscDoesAnything) {
  const config::Config empty;
  // A missing config and one without profiles must give the same screen. The cast gives both
  // entries of the braced list one pointer type, which the loop needs to deduce it.
  for (const config::Config* c : {static_cast<const config::Config*>(nullptr), &empty}) {
    const ProfileSelectorModel m = NewProfileSelector(MenuAction::kRemoveProfile, "Remove Profile", c);
    EXPECT_EQ(Plain(m.View()), "   Remove Profile   \n\n  No profiles found.\n\n\n  Press Esc to go back");
    // Enter must not open the question and "y" must not answer one, because there is no profile
    // under the cursor for either to act on.
    for (const std::string key : {"enter", "j", "k", "y"}) {
      auto [next, cmd] = m.Update(RunnerKey(key));
      EXPECT_FALSE(cmd) << key;
      EXPECT_FALSE(next.confirming);
    }
    EXPECT_TRUE(RunnerSent(m.Update(RunnerKey("esc")).second).Is<FormCancelMsg>());
  }
}

TEST(ProfileSelectorTest, RemovalAsksBeforeAnythingIsDeleted) {
  const config::Config c = ThreeProfiles();
  ProfileSelectorModel m = NewProfileSelector(MenuAction::kRemoveProfile, "Remove Profile", &c);
  // Moves from "active" to "hr", so the checks below also show that the question names the row
  // under the cursor and not merely the first.
  m = m.Update(RunnerKey("j")).first;
  auto [asking, none] = m.Update(RunnerKey("enter"));
  EXPECT_FALSE(none);
  EXPECT_TRUE(asking.confirming);
  EXPECT_THAT(Plain(asking.View()), HasSubstr("\n  Remove profile 'hr' and delete its keys? [y/N]\n"));
  // The question replaces the list: a profile that was not chosen is no longer on the screen.
  EXPECT_THAT(Plain(asking.View()), Not(HasSubstr("zeta")));
  // Update leaves its model as it was, so each key here and in the next loop answers the same
  // pending question.
  for (const std::string key : {"y", "Y"}) {
    const tui::Msg chosen = RunnerSent(asking.Update(RunnerKey(key)).second);
    ASSERT_TRUE(chosen.Is<ProfileSelectMsg>()) << key;
    EXPECT_EQ(chosen.Get<ProfileSelectMsg>()->action, MenuAction::kRemoveProfile);
    EXPECT_EQ(chosen.Get<ProfileSelectMsg>()->profile_name, "hr");
  }
  // Only "y" or "Y" confirms. Enter counts as No, as the capital N in the prompt says, so pressing
  // Enter twice from the list deletes nothing.
  for (const std::string key : {"n", "enter", "esc", "ctrl+c", "q", "j"}) {
    EXPECT_TRUE(RunnerSent(asking.Update(RunnerKey(key)).second).Is<FormCancelMsg>()) << key;
  }
  // Anything but a key leaves the question where it is.
  auto [still, cmd] = asking.Update(tui::Msg(tui::WindowSizeMsg{.width = 90}));
  EXPECT_TRUE(still.confirming);
  EXPECT_FALSE(cmd);
}

// A runner whose operation is this fake, driven by hand: the done message and reveal ticks fed in.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerModel Make(std::vector<std::string> steps, int width = 0) {
    return NewRunnerModel("Add Profile", std::move(steps),
                          [this] {
                            ++calls_;
                            return outcome_;
                          },
                          width);
  }
  static std::vector<std::string> Six() { return {"one", "two", "three", "four", "five", "six"}; }

  // The default outcome is a success with a two-line summary and no steps, so the steps a test
  // passes to Make are all shown as passed.
  OperationOutcome outcome_{.summary = "Profile:  hr\nType:     department"};
  int calls_ = 0;
};

TEST_F(RunnerTest, InitSpinsAndRunsTheOperationOnce) {
  const RunnerModel m = Make(Six());
  EXPECT_TRUE(m.running);
  EXPECT_EQ(m.spinner.Interval(), std::chrono::milliseconds(100));
  EXPECT_EQ(m.spinner.Frame(), "⣾ ");
  // Two blanks follow the spinner because its frame ends in one and the view's format adds
  // another.
  EXPECT_EQ(Plain(m.View()), "   Add Profile   \n\n  ⣾  Working...\n");
  const tui::Cmd init = m.Init();
  ASSERT_EQ(init.kind(), tui::Cmd::Kind::kBatch);
  ASSERT_EQ(init.Parts().size(), 2u);
  EXPECT_EQ(init.Parts()[0].kind(), tui::Cmd::Kind::kTick);
  EXPECT_EQ(init.Parts()[1].kind(), tui::Cmd::Kind::kRun);
  // Runs only the second part of the batch, the worker, and gets its message without the spinner's
  // tick. A count of 1 afterwards also shows that building the command did not call the operation.
  const std::vector<tui::Msg> out = tui::RunNow(init.Parts()[1]);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].Is<RunnerDoneMsg>());
  EXPECT_EQ(out[0].Get<RunnerDoneMsg>()->outcome.summary, outcome_.summary);
  EXPECT_EQ(calls_, 1);
  // Driven to the end: every step passed, the box and the badge.
  const RunnerModel done = test::Drive(m, init);
  EXPECT_TRUE(done.all_done);
  EXPECT_EQ(done.revealed, 6);
  // Driving the same init command runs its worker a second time, hence 2 and not 1.
  EXPECT_EQ(calls_, 2);
}

TEST_F(RunnerTest, StepsAreRevealedOneEvery150msAndOnlyTheEndIsDismissible) {
  RunnerModel m = Make(Six());
  // The outcome is fed in by hand and the reveal tick is only inspected, so the test checks the
  // 150 ms delay without waiting for it.
  auto [after, reveal] = m.Update(tui::Msg(RunnerDoneMsg{outcome_}));
  m = after;
  EXPECT_FALSE(m.running);
  ASSERT_EQ(reveal.kind(), tui::Cmd::Kind::kTick);
  EXPECT_EQ(reveal.Delay(), std::chrono::milliseconds(150));
  EXPECT_TRUE(reveal.Message().Is<console::RevealNextMsg>());
  // Before the first reveal every step is already listed as pending, so the list keeps its length
  // while the marks change.
  EXPECT_EQ(Count(Plain(m.View()), "[ .. ]"), 6);
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    // The result of this Update is dropped; only the lack of a command matters. Until the sixth
    // reveal all_done is false and Enter does nothing.
    EXPECT_FALSE(m.Update(RunnerKey("enter")).second);  // not yet
    auto [next, cmd] = m.Update(tui::Msg(console::RevealNextMsg{}));
    m = next;
    const std::string view = Plain(m.View());
    EXPECT_EQ(Count(view, "[PASS]"), i);
    EXPECT_EQ(Count(view, "[ .. ]"), 6 - i);
    EXPECT_EQ(m.all_done, i == 6);
    // Reveals one to five each order the next tick. The sixth orders none, which ends the chain,
    // and in the same step brings the badge and the box.
    EXPECT_EQ(cmd.kind(), i < 6 ? tui::Cmd::Kind::kTick : tui::Cmd::Kind::kNone);
    EXPECT_EQ(view.find("COMPLETE") != std::string::npos, i == 6);
    EXPECT_EQ(view.find("╭") != std::string::npos, i == 6);
  }
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [PASS] one\n  [PASS] two\n"));
  EXPECT_THAT(view, HasSubstr("  [PASS] six\n\n\n╭"));
  EXPECT_THAT(view, HasSubstr("│  Profile:  hr"));
  EXPECT_THAT(view, HasSubstr("╯\n\n    COMPLETE  \n"));
  EXPECT_THAT(view, ::testing::EndsWith("\n\n  Press Enter to return to menu"));
  // The spinner keeps ticking after the end; a late reveal or a second outcome changes nothing.
  auto [ticked, next_tick] = m.Update(tui::Msg(tui::RunNow(m.spinner.Tick())[0]));
  EXPECT_EQ(next_tick.kind(), tui::Cmd::Kind::kTick);
  EXPECT_EQ(m.Update(tui::Msg(console::RevealNextMsg{})).first.revealed, 6);
  // With running already false the second outcome is dropped whole, so a late failure cannot turn
  // a finished success into an error screen.
  EXPECT_FALSE(m.Update(tui::Msg(RunnerDoneMsg{Failed(errors::Fail("late").error())})).first.err);
  for (const std::string key : {"enter", "esc", "q", "ctrl+c"}) {
    EXPECT_TRUE(RunnerSent(m.Update(RunnerKey(key)).second).Is<FormCancelMsg>()) << key;
  }
  // Once the outcome is shown, a key that is neither Enter nor a quit key still does nothing.
  EXPECT_FALSE(m.Update(RunnerKey("x")).second);
}

TEST_F(RunnerTest, KeysAreIgnoredWhileRunning) {
  // A new runner counts as running even before Init, so no command has to be started to test this.
  const RunnerModel m = Make(Six());
  for (const std::string key : {"enter", "esc", "q", "ctrl+c"}) {
    auto [next, cmd] = m.Update(RunnerKey(key));
    EXPECT_FALSE(cmd) << key;
    EXPECT_TRUE(next.running);
  }
}

TEST_F(RunnerTest, AFailureShowsTheErrorAloneAndIsDismissibleAtOnce) {
  RunnerModel m = Make(Six());
  auto [failed, cmd] = m.Update(tui::Msg(RunnerDoneMsg{Failed(errors::Fail("profile 'hr' not found").error())}));
  // A failure orders no reveal tick: all_done is set by the same message, so Enter works straight
  // away.
  EXPECT_FALSE(cmd);
  EXPECT_TRUE(failed.all_done);
  EXPECT_EQ(Plain(failed.View()), "   Add Profile   \n\n  ✗ Error: profile 'hr' not found\n\n  Press Enter to return to menu");
  EXPECT_TRUE(RunnerSent(failed.Update(RunnerKey("enter")).second).Is<FormCancelMsg>());

  // What the operation printed on the way is shown under its error.
  OperationOutcome warned = Failed(errors::Fail("nothing was pulled").error());
  // The lines begin with two blanks of their own and the view's wrapping adds two more, which is
  // why the expected text has four.
  warned.output = "  Pulling DID for profile 'active'...\n  Warning: no document published at https://a.example/";
  // The first Update returned a changed copy, so m is still running and accepts this outcome as
  // its first.
  const std::string view = Plain(m.Update(tui::Msg(RunnerDoneMsg{warned})).first.View());
  EXPECT_THAT(view, HasSubstr("  ✗ Error: nothing was pulled\n\n"
                              "    Pulling DID for profile 'active'...\n"
                              "    Warning: no document published at https://a.example/\n"));
  // A bracket would mean a step mark: after a failure none of the steps may be listed, not even as
  // pending.
  EXPECT_THAT(view, Not(HasSubstr("[")));
}

TEST_F(RunnerTest, TheOperationsOwnStepOutcomesAndLinesAreShown) {
  // None of the outcomes has a label, so the names in the view must come from the runner's own
  // list, matched by position.
  outcome_.steps = {{.passed = true}, {.passed = true}, {.failed = true}};
  outcome_.output = "  Updated: /home/x/did.json";
  RunnerModel m = Make({"Validate API token", "Update configuration", "Push DID to service"});
  m = test::Drive(m, m.Init());
  std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [PASS] Validate API token\n  [PASS] Update configuration\n"
                              "  [FAIL] Push DID to service\n"));
  EXPECT_THAT(view, HasSubstr("│  Profile:  hr"));
  // Four blanks follow the edge: two are the box's padding and two belong to the output line
  // itself.
  EXPECT_THAT(view, HasSubstr("│    Updated: /home/x/did.json"));

  // A step neither passed nor failed is shown as skipped, with its detail after the dash. The
  // first two would read the same way, so the next line marks them as passed.
  outcome_.steps = {{}, {}, {.label = "Push DID to service", .detail = "no did.json"}};
  outcome_.steps[0].passed = outcome_.steps[1].passed = true;
  // A new runner is needed because the first has had its outcome and would ignore another.
  m = Make({"Validate API token", "Update configuration", "Push DID to service"});
  view = Plain(test::Drive(m, m.Init()).View());
  EXPECT_THAT(view, HasSubstr("  [SKIP] Push DID to service — no did.json\n"));
}

TEST_F(RunnerTest, AnEmptySummaryHasNoBoxButTheBadge) {
  // The output is empty too, which matters: either text alone would bring the box back.
  outcome_.summary.clear();
  RunnerModel m = Make({"Update configuration"});
  m = test::Drive(m, m.Init());
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, Not(HasSubstr("╭")));
  EXPECT_THAT(view, HasSubstr("  [PASS] Update configuration\n\n    COMPLETE  \n\n\n  Press Enter to return to menu"));

  // Without steps a success still orders one reveal tick. Its handler finds nothing to reveal and
  // sets all_done, so the screen cannot stay stuck without its badge.
  RunnerModel none = Make({});
  none = test::Drive(none, none.Init());
  EXPECT_TRUE(none.all_done);
  EXPECT_THAT(Plain(none.View()), HasSubstr("COMPLETE"));
}

// The longest line of the box's content, measured between its "│  " and "  │" edges.
int BoxTextWidth(const std::string& view) {
  int widest = 0;
  std::size_t at = 0;
  while ((at = view.find("│", at)) != std::string::npos) {
    const std::size_t end = view.find('\n', at);
    std::string line = view.substr(at, end - at);
    // Jumps to the end of the line, so its right edge is not taken for the left edge of another.
    at = end;
    // "│" is three bytes; the box pads two blanks each side.
    const std::size_t inner = line.size() - 6;
    std::string text = line.substr(3, inner);
    while (!text.empty() && text.back() == ' ') {
      text.pop_back();
    }
    // The 2 is the left padding; the right padding went with the trailing blanks. A blank box line
    // gives -2, which the maximum ignores.
    widest = std::max(widest, static_cast<int>(text.size()) - 2);
  }
  return widest;
}

TEST_F(RunnerTest, WrappingFollowsTheWidthTheRunnerKnows) {
  std::string words;
  for (int i = 0; i < 40; ++i) {
    // Nine letters and a blank make ten columns a word, so n words on a line measure 10n - 1 once
    // the last blank is trimmed.
    words += "abcdefghi ";
  }
  outcome_.summary = words;
  const struct {
    std::string name;
    int created_with;
    std::optional<int> resized;
    int box_text;
  } kCases[] = {
      {"no size known: 80 columns", 0, std::nullopt, 69},  // 72 columns fit 7 words
      {"created with the application's width", 120, std::nullopt, 109},  // 112 columns fit 11 words
      {"resized while shown", 0, 100, 89},
      {"narrow: the screen's own width", 0, 30, 19},  // 22 columns fit 2 words
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunnerModel m = Make({}, c.created_with);
    // The size message replaces the width given at creation. For 100 columns the text gets 100 - 8
    // = 92, which fits nine words: 90 less the last blank is 89.
    if (c.resized) {
      m = m.Update(tui::Msg(tui::WindowSizeMsg{.width = *c.resized, .height = 30})).first;
    }
    m = test::Drive(m, m.Init());
    EXPECT_EQ(BoxTextWidth(Plain(m.View())), c.box_text);
  }

  // The error wraps to the screen's width less the two-blank prefix, however narrow.
  RunnerModel narrow = Make({});
  narrow = narrow.Update(tui::Msg(tui::WindowSizeMsg{.width = 30, .height = 30})).first;
  narrow = narrow.Update(tui::Msg(RunnerDoneMsg{Failed(errors::Fail(words).error())})).first;
  const std::string view = Plain(narrow.View());
  std::size_t widest = 0;
  // Starts after the title's blank line and stops at the empty line before the hint, so only the
  // error's lines are measured.
  for (std::size_t at = view.find("\n\n") + 2, end; (end = view.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = view.substr(at, end - at);
    if (line.empty()) {
      break;
    }
    EXPECT_TRUE(line.starts_with("  ")) << line;
    // Measured in cells because "✗" takes three bytes but one column.
    widest = std::max(widest, static_cast<std::size_t>(text::CellWidth(line.substr(2))));
  }
  // The first line fills the limit exactly: "✗ Error: " takes 9 cells and two words 19, together
  // 28. The later lines hold two words and reach 19, as a third would need 29.
  EXPECT_EQ(widest, 28u);
}

}  // namespace
}  // namespace quorvane::setupcli
