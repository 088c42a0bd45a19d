/*
 * Checks the width rules and both wrapping functions against results worked out by hand. Short
 * texts are compared as whole strings, so breaks, prefixes and a missing final line feed are all
 * pinned down. The long text of the width test is split into lines again, and those are measured
 * in terminal cells, since bytes, characters and cells differ for wide characters and escape
 * sequences.
 */
#include "internal/console/wrap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/cells.h"

namespace quorvane::console {
namespace {

// Splits at each line feed and keeps empty pieces, so there is one piece more than there are line
// feeds: "a\n" gives "a" and "".
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    // With no further line feed, nl is npos and the count is larger than what is left; substr then
    // stops at the end of the string.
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
  } kCases[] = {{-5, 80}, {0, 80}, {1, 1}, {10, 10}, {39, 39}, {40, 40}, {41, 41}, {120, 120}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Width(c.in), c.want);
  }
}

TEST(InsetTest, Rules) {
  EXPECT_EQ(Inset(100, 8), 92);
  // Width 0 becomes 80 before the amount is taken off: 80 - 8 = 72.
  EXPECT_EQ(Inset(0, 8), 72);
  EXPECT_EQ(Inset(44, 8), 36);
  EXPECT_EQ(Inset(20, 8), 12);
  // 5 - 8 is -3, which is raised to 1.
  EXPECT_EQ(Inset(5, 8), 1);
}

TEST(WrapIndentTest, EmptyTextStaysEmpty) { EXPECT_EQ(WrapIndent("", 80, "  "), ""); }

TEST(WrapIndentTest, PrefixesEveryLineAndNoTrailingBreak) {
  EXPECT_EQ(WrapIndent("one\n\ntwo", 80, "> "), "> one\n> \n> two");
  // The final line feed opens an empty last line, and that line gets the prefix too.
  EXPECT_EQ(WrapIndent("end\n", 80, "  "), "  end\n  ");
}

TEST(WrapIndentTest, WidthsFollowTheRules) {
  std::string word10 = "abcdefghi ";
  std::string text;
  // 30 words of nine letters and a blank make 300 cells, so even the widest case has to wrap.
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
      {"a narrow screen keeps its width", 10, "    ", 6},
      {"wide terminal", 100, "", 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = WrapIndent(text, c.width, c.prefix);
    for (const std::string& line : Lines(got)) {
      // An ASSERT, because substr below throws when a line is shorter than the prefix.
      ASSERT_EQ(line.substr(0, c.prefix.size()), c.prefix);
      EXPECT_LE(text::CellWidth(line.substr(c.prefix.size())), c.line_cells) << line;
    }
    // The first line is as full as whole words allow.
    std::string first = Lines(got)[0].substr(c.prefix.size());
    // A further word needs at most 10 cells with its blank. With 78 cells, seven words take 69,
    // which is over 68, and an eighth would need 79.
    EXPECT_GT(text::CellWidth(first), c.line_cells - 10) << first;
  }
}

TEST(WrapIndentTest, PrefixAsLongAsTheWidthLeavesOneCell) {
  std::string prefix(40, '.');
  // 40 - 40 leaves 0, raised to one cell: one letter to a line, and the blank at the break is
  // dropped.
  EXPECT_EQ(WrapIndent("ab c", 40, prefix), prefix + "a\n" + prefix + "b\n" + prefix + "c");
  std::string longer(50, '.');
  EXPECT_EQ(WrapIndent("ab", 40, longer), longer + "a\n" + longer + "b");
}

TEST(WrapIndentTest, CountsCellsNotBytes) {
  // 39 wide characters take 78 cells: beside a two-byte prefix they fill one line of 80 exactly.
  std::string wide;
  // Each character is three bytes but two cells; counted in bytes, the 117 would not fit into 78.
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

TEST(WrapHangingTest, EmptyTextStaysEmpty) { EXPECT_EQ(WrapHanging("", 80, 6, "      "), ""); }

// The first line leaves room for the mark; the rest is one paragraph under the indent.
TEST(WrapHangingTest, FirstLineBesideTheMarkTheRestUnderTheIndent) {
  // Indent and mark are both 6 in these cases, so the first line holds width - 12 cells and later
  // ones width - 6: 28 and 34 at width 40.
  const std::string six(6, ' ');
  const std::string x100(100, 'x');
  std::string cjk;  // 20 wide characters, 40 cells
  for (int i = 0; i < 20; ++i) {
    cjk += "\xE4\xB8\xAD";
  }
  // The 28 visible letters fill the first line exactly at width 40; if the escape bytes counted,
  // the word would be broken.
  const std::string bold = "\x1b[1m" + std::string(28, 'b') + "\x1b[0m";
  const struct {
    std::string_view name;
    std::string text;
    int width;
    std::string want;
  } kCases[] = {
      {"fits on one line", "Fetched: https://a/did.json", 100, "Fetched: https://a/did.json"},
      {"width 20 wraps as 20: 8 cells, then 14", x100, 20,
       std::string(8, 'x') + ("\n" + six + std::string(14, 'x')) + ("\n" + six + std::string(14, 'x')) +
           ("\n" + six + std::string(14, 'x')) + ("\n" + six + std::string(14, 'x')) +
           ("\n" + six + std::string(14, 'x')) + ("\n" + six + std::string(14, 'x')) + "\n" + six +
           std::string(8, 'x')},
      {"width 0 wraps as 80: 68 cells, then 74", x100, 0, std::string(68, 'x') + "\n" + six + std::string(32, 'x')},
      {"width 100: 88 cells first", x100, 100, std::string(88, 'x') + "\n" + six + std::string(12, 'x')},
      {"breaks at blanks", "aaaa bbbb cccc dddd eeee ffff gggg hhhh", 40,
       "aaaa bbbb cccc dddd eeee\n" + six + "ffff gggg hhhh"},
      {"breaks after a hyphen", "alpha-beta-gamma-delta-epsilon", 40, "alpha-beta-gamma-delta-\n" + six + "epsilon"},
      {"line breaks of the rest become blanks", "first\n    second line\nthird", 100,
       "first\n" + six + "    second line third"},
      {"escape sequences take no cells", bold + " next", 40, bold + "\n" + six + "next"},
      {"wide characters take two cells", cjk, 40,
       cjk.substr(0, 14 * 3) + "\n" + six + cjk.substr(14 * 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapHanging(c.text, c.width, 6, six), c.want);
  }
}

TEST(WrapHangingTest, LongIndentAndHangKeepOneCell) {
  // 40 - 100 is raised to one cell for the first line, while the rest still has all 40 cells, so
  // "bc" stays together.
  EXPECT_EQ(WrapHanging("abc", 40, 100, ""), "a\nbc");
  // Here the indent of 45 exceeds the width, so first and later lines alike get one cell.
  EXPECT_EQ(WrapHanging("ab", 40, 0, std::string(45, '.')), "a\n" + std::string(45, '.') + "b");
}

}  // namespace
}  // namespace quorvane::console
