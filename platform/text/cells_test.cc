/*
 * Runs the cell counter, the escape scanner and the wrapper over tables of literal inputs with
 * expected results. The row in hand is named by SCOPED_TRACE, and EXPECT lets later rows run after
 * a failed one. A last test wraps one mixed text at many widths and measures the lines with
 * CellWidth, so its verdict rests on the function the first test checks.
 */
#include "platform/text/cells.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(CellWidthTest, CountsTerminalCells) {
  // The literal "a\xff\xfe" "b" is split because a hex escape takes in the hex digits that follow
  // it, and b is one. In the last row neither \xE4 nor \xB8 starts a valid sequence, so each
  // counts one cell and the sum with 'a' is 3.
  const struct {
    std::string_view name, in;
    int want;
  } kCases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"accented", "caf\xC3\xA9", 4},
      {"combining acute", "cafe\xCC\x81", 4},
      {"wide CJK", "\xE4\xB8\xAD\xE6\x96\x87", 4},
      {"emoji", "\xF0\x9F\x98\x80", 2},
      {"SGR colour", "\x1b[1;38;2;91;45;142mtitle\x1b[0m", 5},
      {"OSC with BEL", "\x1b]0;window title\x07x", 1},
      {"OSC hyperlink with ST", "\x1b]8;;https://x.example/a-b\x1b\\link\x1b]8;;\x1b\\", 4},
      {"charset selection", "\x1b(Bab", 2},
      {"lone ESC at end", "ab\x1b", 2},
      {"unterminated CSI", "ab\x1b[12", 2},
      {"invalid bytes", "a\xff\xfe" "b", 4},
      {"truncated UTF-8", "a\xE4\xB8", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CellWidth(c.in), c.want);
  }
}

// A terminator belongs to the sequence: BEL adds one byte (6) and ESC backslash two (7). A control
// byte that breaks off a CSI does not, so "\x1b[1\n" gives 3. An ESC that opens another sequence
// ends an OSC before itself, which gives 5 in the last row.
TEST(EscapeLengthTest, EndsWhereTheSequenceEnds) {
  const struct {
    std::string_view in;
    std::size_t want;
  } kCases[] = {
      {"\x1b[0m rest", 4},       {"\x1b[?25l", 6},   {"\x1b]0;t\x07z", 6}, {"\x1b]0;t\x1b\\z", 7},
      {"\x1b[1\n", 3},           {"\x1b", 1},        {"\x1b" "7", 2},      {"\x1b(B", 3},
      {"\x1b]0;t\x1b[0m", 5},
  };
  for (const auto& c : kCases) {
    // PrintToString escapes the control bytes, so a failure message does not send raw sequences to
    // the terminal.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(EscapeLength(c.in, 0), c.want);
  }
}

// In the hyphen row "a well-" takes 7 of 8 cells, and "known name" would take 10, so it breaks
// again.
TEST(WrapCellsTest, Wraps) {
  const struct {
    std::string_view name, in;
    int width;
    std::string_view want;
  } kCases[] = {
      {"fits unchanged", "a short line", 20, "a short line"},
      {"empty", "", 5, ""},
      {"breaks at blanks", "the quick brown fox", 10, "the quick\nbrown fox"},
      {"exact width", "abcde fghij", 5, "abcde\nfghij"},
      {"blanks at break dropped", "one   two", 4, "one\ntwo"},
      {"blanks inside kept", "a  b", 10, "a  b"},
      {"keeps line breaks", "ab\n\ncd", 10, "ab\n\ncd"},
      {"trailing line break", "ab\n", 10, "ab\n"},
      {"breaks after hyphen", "a well-known name", 8, "a well-\nknown\nname"},
      {"no break in -o or --help", "use --help now", 6, "use\n--help\nnow"},
      {"cuts long word", "abcdefghij", 4, "abcd\nefgh\nij"},
      {"long word after text", "ab abcdefgh", 4, "ab\nabcd\nefgh"},
      {"width below one is one", "ab", 0, "a\nb"},
      {"wide characters", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 4, "\xE4\xB8\xAD\xE6\x96\x87\n\xE5\xAD\x97"},
      {"wide char wider than line", "\xE4\xB8\xAD" "a", 1, "\xE4\xB8\xAD\na"},
      {"combining mark stays with base", "abe\xCC\x81" "cd", 3, "abe\xCC\x81\ncd"},
      {"escapes take no room", "\x1b[1mbold\x1b[0m text", 9, "\x1b[1mbold\x1b[0m text"},
      {"escape not cut", "\x1b[31mabcdef\x1b[0m", 3, "\x1b[31mabc\ndef\x1b[0m"},
      {"indent kept when it fits", "  ab cd", 5, "  ab\ncd"},
      {"indent dropped when word does not fit", "   abcd", 5, "abcd"},
      {"invalid byte one cell", "a\xff" "bc", 2, "a\xff\nbc"},
      {"trailing blanks kept when they fit", "ab  ", 5, "ab  "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapCells(c.in, c.width), c.want);
  }
}

// The last word has 34 letters, more than the largest width tried, so it has to be cut at each
// width.
TEST(WrapCellsTest, NoLineWiderThanWidth) {
  std::string in = "Lorem ipsum dolor sit amet, consectetur-adipiscing elit, sed do \x1b[1meiusmod\x1b[0m tempor "
                   "incididunt ut labore et dolore magna aliqua \xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 "
                   "supercalifragilisticexpialidocious";
  // Starts at 2 because a wide character on a one-cell line takes two cells, as the table above
  // expects.
  for (int width = 2; width <= 30; ++width) {
    SCOPED_TRACE(width);
    for (const std::string& line : WrapCellLines(in, width)) {
      EXPECT_LE(CellWidth(line), width) << line;
    }
  }
}

}  // namespace
}  // namespace quorvane::text
