/*
 * Checks frames, generations and ids by handing Update the messages taken out of tick commands
 * directly, instead of running the commands.
 */
#include "platform/tui/spinner.h"

#include <gtest/gtest.h>

namespace quorvane::tui {
namespace {

TEST(SpinnerTest, AdvancesOnItsOwnTickAndAsksForTheNext) {
  Spinner s = Spinner().WithStyle(Style().Foreground("#5B2D8E"));
  EXPECT_EQ(s.Frame(), "⣾ ");
  EXPECT_EQ(s.View(), "\x1b[38;2;91;45;142m⣾ \x1b[0m");
  Cmd tick = s.Tick();
  ASSERT_EQ(tick.kind(), Cmd::Kind::kTick);
  EXPECT_EQ(tick.Delay(), std::chrono::milliseconds(100));

  // Both results are carried over each round, because s accepts only a tick with its latest tag;
  // the index runs 1 to 7, then 0.
  for (int i = 1; i <= 8; ++i) {
    auto [next, cmd] = s.Update(tick.Message());
    s = next;
    tick = cmd;
    ASSERT_EQ(tick.kind(), Cmd::Kind::kTick);
  }
  EXPECT_EQ(s.FrameIndex(), 0);  // eight frames, round again
  auto [one, cmd] = s.Update(tick.Message());
  EXPECT_EQ(one.Frame(), "⣽ ");
}

TEST(SpinnerTest, IgnoresStaleTicksAndOtherSpinners) {
  Spinner a({"a", "b", "c"}, std::chrono::milliseconds(50));
  Spinner b({"x", "y"}, std::chrono::milliseconds(50));
  Msg first = a.Tick().Message();
  auto [a1, next] = a.Update(first);
  EXPECT_EQ(a1.Frame(), "b");
  // The same tick given twice (say Init and a restart both started one) does not double the speed.
  auto [a2, none] = a1.Update(first);
  EXPECT_EQ(a2.Frame(), "b");
  EXPECT_FALSE(none);
  // This tick carries a's id and tag 1, while b has its own id and tag 0.
  auto [b1, none2] = b.Update(next.Message());
  EXPECT_EQ(b1.Frame(), "x");
  EXPECT_FALSE(none2);
  auto [a3, more] = a1.Update(KeyMsg{"q", {U'q'}, false});
  EXPECT_EQ(a3.Frame(), "b");
  EXPECT_FALSE(more);
}

TEST(SpinnerTest, WithoutFramesDrawsNothing) {
  Spinner s({}, std::chrono::milliseconds(10));
  EXPECT_EQ(s.View(), "");
  // The tick is still accepted, but the frame step is skipped, as a remainder by zero frames is
  // undefined.
  auto [next, cmd] = s.Update(s.Tick().Message());
  EXPECT_EQ(next.View(), "");
}

}  // namespace
}  // namespace quorvane::tui
