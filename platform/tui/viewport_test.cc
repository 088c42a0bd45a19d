#include "platform/tui/viewport.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::tui {
namespace {

// Lines gives "0\n1\n...\n<n-1>".
std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i == 0 ? "" : "\n") + std::to_string(i);
  }
  return out;
}

TEST(ViewportTest, EachScrollKeyFromTheMiddleAndAtBothEnds) {
  // Ten lines in a window of four: offsets run from 0 to 6, a page is three lines.
  const struct {
    int from;
    std::string_view key;
    int want;
  } kCases[] = {
      {3, "down", 4}, {3, "j", 4},      {6, "down", 6},   {3, "up", 2},   {3, "k", 2},     {0, "up", 0},
      {1, "pgdown", 4}, {5, "pgdown", 6}, {4, "pgup", 1}, {2, "pgup", 0}, {3, "home", 0}, {3, "end", 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " from " + std::to_string(c.from));
    Viewport v(4);
    v.SetContent(Lines(10));
    v.SetOffset(c.from);
    EXPECT_TRUE(v.HandleKey(c.key));
    EXPECT_EQ(v.Offset(), c.want);
  }
  Viewport v(4);
  v.SetContent(Lines(10));
  EXPECT_FALSE(v.HandleKey("q"));
  EXPECT_FALSE(v.HandleKey("enter"));
}

TEST(ViewportTest, TheWindowShowsItsLinesOnly) {
  Viewport v(3);
  v.SetContent(Lines(5));
  EXPECT_TRUE(v.Scrollable());
  EXPECT_EQ(v.View(), "0\n1\n2");
  v.GotoBottom();
  EXPECT_TRUE(v.AtBottom());
  EXPECT_EQ(v.View(), "2\n3\n4");
  // A text that fits shows whole and does not scroll; no limit shows everything.
  v.SetContent(Lines(2));
  EXPECT_FALSE(v.Scrollable());
  EXPECT_EQ(v.Offset(), 0);
  EXPECT_EQ(v.View(), "0\n1");
  Viewport all;
  all.SetContent(Lines(50));
  all.GotoBottom();
  EXPECT_EQ(all.Offset(), 0);
  EXPECT_EQ(all.View(), Lines(50));
}

TEST(ViewportTest, ShowLineScrollsTheLeastAndShrinkingTextKeepsTheOffsetInside) {
  Viewport v(4);
  v.SetContent(Lines(20));
  v.ShowLine(2);  // already in sight
  EXPECT_EQ(v.Offset(), 0);
  v.ShowLine(9);  // below: it becomes the last line
  EXPECT_EQ(v.Offset(), 6);
  v.ShowLine(7);
  EXPECT_EQ(v.Offset(), 6);
  v.ShowLine(1);  // above: it becomes the first
  EXPECT_EQ(v.Offset(), 1);
  v.GotoBottom();
  v.SetContent(Lines(6));
  EXPECT_EQ(v.Offset(), 2);
  EXPECT_EQ(v.View(), "2\n3\n4\n5");
}

}  // namespace
}  // namespace quorvane::tui
