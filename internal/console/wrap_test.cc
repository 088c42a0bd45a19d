#include "internal/console/wrap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/cells.h"

namespace quorvane::console {
namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) {
      return out;
    }
    start = nl + 1;
  }
}

TEST(WidthTest, Rules) {
  const struct {
    int in, want;
  } kCases[] = {{-5, 80}, {0, 80}, {1, 40}, {10, 40}, {39, 40}, {40, 40}, {41, 41}, {120, 120}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Width(c.in), c.want);
  }
}

TEST(InsetTest, Rules) {
  EXPECT_EQ(Inset(100, 8), 92);
  EXPECT_EQ(Inset(0, 8), 72);
  EXPECT_EQ(Inset(44, 8), 40);
  EXPECT_EQ(Inset(48, 8), 40);
  EXPECT_EQ(Inset(49, 8), 41);
}

TEST(WrapIndentTest, EmptyTextStaysEmpty) { EXPECT_EQ(WrapIndent("", 80, "  "), ""); }

TEST(WrapIndentTest, PrefixesEveryLineAndNoTrailingBreak) {
  EXPECT_EQ(WrapIndent("one\n\ntwo", 80, "> "), "> one\n> \n> two");
  EXPECT_EQ(WrapIndent("end\n", 80, "  "), "  end\n  ");
}

TEST(WrapIndentTest, WidthsFollowTheRules) {
  std::string word10 = "abcdefghi ";
  std::string text;
  for (int i = 0; i < 30; ++i) {
    text += word10;
  }
  const struct {
    std::string_view name;
    int width;
    std::string prefix;
    int line_cells;  // the most cells a line may hold after the prefix
  } kCases[] = {
      {"width 0 means 80", 0, "  ", 78},
      {"width 10 means 40", 10, "    ", 36},
      {"wide terminal", 100, "", 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = WrapIndent(text, c.width, c.prefix);
    for (const std::string& line : Lines(got)) {
      ASSERT_EQ(line.substr(0, c.prefix.size()), c.prefix);
      EXPECT_LE(text::CellWidth(line.substr(c.prefix.size())), c.line_cells) << line;
    }
    // The first line is as full as whole words allow.
    std::string first = Lines(got)[0].substr(c.prefix.size());
    EXPECT_GT(text::CellWidth(first), c.line_cells - 10) << first;
  }
}

TEST(WrapIndentTest, PrefixAsLongAsTheWidthLeavesOneCell) {
  std::string prefix(40, '.');
  EXPECT_EQ(WrapIndent("ab c", 40, prefix), prefix + "a\n" + prefix + "b\n" + prefix + "c");
  std::string longer(50, '.');
  EXPECT_EQ(WrapIndent("ab", 40, longer), longer + "a\n" + longer + "b");
}

TEST(WrapIndentTest, CountsCellsNotBytes) {
  // 39 wide characters take 78 cells: beside a two-byte prefix they fill one line of 80 exactly.
  std::string wide;
  for (int i = 0; i < 39; ++i) {
    wide += "\xE4\xB8\xAD";
  }
  std::string got = WrapIndent(wide, 0, "  ");
  auto lines = Lines(got);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text::CellWidth(lines[0]), 80);
  // Escape sequences take no room.
  EXPECT_EQ(WrapIndent("\x1b[1mbold\x1b[0m", 40, std::string(36, ' ')), std::string(36, ' ') + "\x1b[1mbold\x1b[0m");
}

}  // namespace
}  // namespace quorvane::console
