/*
 * Checks TerminalSafe with two tables of inputs and exact outputs. The first runs each input
 * through the drop, blank and escape modes, the second through the mode that keeps styles.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(TerminalSafeTest, TakesOutWhatWouldSteerATerminal) {
  // A literal such as "\xc2\x9b" "2J" is split because a hex escape takes every hex digit after
  // it, and the 2 would join the 9b. The row with a NUL gives its length, 8, since a view made
  // from the bare literal would stop at the NUL.
  struct Case {
    std::string_view in;
    std::string_view dropped;
    std::string_view blanked;
    std::string_view escaped;
  } kCases[] = {
      {"plain ünïcode ✓", "plain ünïcode ✓", "plain ünïcode ✓", "plain ünïcode ✓"},
      {"a\x1b[31mred\x07", "a[31mred", "a [31mred ", "a\\x1b[31mred\\x07"},
      {"tab\tnew\nline\r\x7f", "tabnewline", "tab new line  ", "tab\\tnew\\nline\\r\\x7f"},
      {"c1 \xc2\x9b" "2J and \xc2\xa0nbsp", "c1 2J and \xc2\xa0nbsp", "c1  2J and \xc2\xa0nbsp",
       "c1 \\u009b2J and \xc2\xa0nbsp"},
      {"osc \x1b]2;T\x07\b", "osc ]2;T", "osc  ]2;T  ", "osc \\x1b]2;T\\x07\\x08"},
      {"bad \xff\xc0\x80 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end", "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xe2\x9c", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("nul\0byte", 8), "nulbyte", "nul byte", "nul\\x00byte"},
  };
  for (const auto& c : kCases) {
    // Names the input in a failure, as all rows share the same expectations.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TerminalSafe(c.in, Controls::kDrop), c.dropped);
    EXPECT_EQ(TerminalSafe(c.in, Controls::kBlank), c.blanked);
    EXPECT_EQ(TerminalSafe(c.in, Controls::kEscape), c.escaped);
  }
}

// A finished view keeps its own colours; any other sequence, and any other control, loses its power.
TEST(TerminalSafeTest, StylesKeepColoursOnly) {
  // In "cut \x1b[31" the final "m" is absent, so the ESC turns into a second blank and "[31" stays
  // as text.
  struct Case {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"\x1b[1;38;5;212mtitle\x1b[0m \x1b[m", "\x1b[1;38;5;212mtitle\x1b[0m \x1b[m"},
      {"x\x1b[5;1HFAKE", "x [5;1HFAKE"},
      {"\x1b]2;TITLE\x07rest", " ]2;TITLE rest"},
      {"cut \x1b[31", "cut  [31"},
      {"c1 \xc2\x9b" "2J\r\n", "c1  2J  "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TerminalSafe(c.in, Controls::kStyles), c.want);
  }
}

}  // namespace
}  // namespace quorvane::text
