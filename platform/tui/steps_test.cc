/*
 * Compares drawn step lines byte for byte with strings put together from the same four styles,
 * then walks a list from nothing revealed to all revealed, and covers the empty list.
 */
#include "platform/tui/steps.h"

#include <gtest/gtest.h>

namespace quorvane::tui {
namespace {

// The expectations are built from the same styles, so they read as which piece is drawn in which look;
// the bytes of the looks themselves are checked in style_test.
StepStyles Marked() {
  // The four looks differ in colour, so a piece drawn in the wrong one changes the bytes and fails
  // the comparison.
  StepStyles s;
  s.success = Style().Foreground("#00CC66");
  s.error = Style().Bold().Foreground("#FF4444");
  s.hint = Style().Foreground("#AAAAAA");
  s.grey = Style().Foreground("#888888");
  return s;
}

std::string S(std::string_view t) { return Marked().success.Render(t); }
std::string E(std::string_view t) { return Marked().error.Render(t); }
std::string H(std::string_view t) { return Marked().hint.Render(t); }
std::string G(std::string_view t) { return Marked().grey.Render(t); }

TEST(StepLineTest, DrawsEachState) {
  // The pending case has its passed flag and a detail set, and neither may show before the step is
  // revealed.
  const struct {
    std::string_view name;
    StepInfo step;
    bool revealed;
    std::string want;
  } kCases[] = {
      {"pending", {"Hash document", "a.pdf", true, false}, false, "  " + H("[ .. ]") + " " + H("Hash document") + "\n"},
      {"passed with detail",
       {"Hash document", "a.pdf", true, false},
       true,
       "  " + S("[PASS]") + " Hash document — " + G("a.pdf") + "\n"},
      {"passed without detail",
       {"Fetch DID document", "", true, false},
       true,
       "  " + S("[PASS]") + " Fetch DID document\n"},
      {"failed",
       {"Verify DID published", "", false, true},
       true,
       "  " + E("[FAIL]") + " " + E("Verify DID published") + "\n"},
      {"neither flag is skipped",
       {"Verify DID published (skipped — local mode)", "skipped", false, false},
       true,
       "  " + H("[SKIP]") + " " + G("Verify DID published (skipped — local mode)") + " — " + G("skipped") + "\n"},
  };
  for (const auto& c : kCases) {
    // Names the case in a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StepLine(c.step, c.revealed, Marked()), c.want);
  }
}

TEST(StepListTest, RevealsOnePerTickThenStays) {
  StepList list{{{"one", "", true, false}, {"two", "", true, false}, {"three", "", false, true}}, 0};
  EXPECT_FALSE(list.AllRevealed());
  EXPECT_EQ(list.View(Marked()), "  " + H("[ .. ]") + " " + H("one") + "\n" + "  " + H("[ .. ]") + " " + H("two") +
                                     "\n" + "  " + H("[ .. ]") + " " + H("three") + "\n");
  list = list.RevealOne();
  EXPECT_EQ(list.revealed, 1);
  // Compares only the start of the view, cut to the length of the expected first line, as the two
  // steps after it are still pending.
  EXPECT_EQ(list.View(Marked()).substr(0, ("  " + S("[PASS]") + " one\n").size()), "  " + S("[PASS]") + " one\n");
  list = list.RevealOne().RevealOne();
  EXPECT_TRUE(list.AllRevealed());
  // One more reveal at the end leaves the count at 3, the number of steps.
  EXPECT_EQ(list.RevealOne().revealed, 3);
  EXPECT_NE(list.View(Marked()).find(E("[FAIL]") + " " + E("three")), std::string::npos);
}

TEST(StepListTest, EmptyListIsRevealedAtOnce) {
  // With no steps the test is 0 >= 0, so the list counts as finished without a single reveal.
  StepList list;
  EXPECT_TRUE(list.AllRevealed());
  EXPECT_EQ(list.View(Marked()), "");
}

}  // namespace
}  // namespace quorvane::tui
