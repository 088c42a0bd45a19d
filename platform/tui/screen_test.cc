#include "platform/tui/screen.h"

#include <gtest/gtest.h>

namespace quorvane::tui {
namespace {

TEST(FrameTest, HomeLinesWithEraseThenEraseBelow) {
  EXPECT_EQ(Frame("ab\ncd", 0, 0), "\x1b[Hab\x1b[K\r\ncd\x1b[K\x1b[J");
  EXPECT_EQ(Frame("", 0, 0), "\x1b[H\x1b[K\x1b[J");
}

TEST(FrameTest, CutsToTheScreen) {
  // Wider lines are cut by cells, so they never wrap; extra lines are left out, so nothing scrolls.
  EXPECT_EQ(Frame("日本語\nb\nc", 5, 2), "\x1b[H日本\x1b[K\r\nb\x1b[K\x1b[J");
  EXPECT_EQ(Frame("\x1b[1mabcdef\x1b[0m", 3, 0), "\x1b[H\x1b[1mabc\x1b[0m\x1b[K\x1b[J");
}

TEST(FrameTest, DropsCarriageReturnsAtLineEnds) { EXPECT_EQ(Frame("a\r\nb", 0, 0), "\x1b[Ha\x1b[K\r\nb\x1b[K\x1b[J"); }

// Whatever a view holds, only its colours reach the terminal: a cursor move, a title or a C1 control that
// outside text brought in is written as blanks.
TEST(FrameTest, OnlyColoursReachTheTerminal) {
  EXPECT_EQ(Frame("\x1b[1mok\x1b[0m \x1b]2;T\x07\x1b[5;1HFAKE\xc2\x9b\b", 0, 0),
            "\x1b[H\x1b[1mok\x1b[0m  ]2;T  [5;1HFAKE  \x1b[K\x1b[J");
}

}  // namespace
}  // namespace quorvane::tui
