#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(TerminalSafeTest, TakesOutWhatWouldSteerATerminal) {
  struct Case {
    std::string_view in;
    std::string_view dropped;
    std::string_view blanked;
  } kCases[] = {
      {"plain ünïcode ✓", "plain ünïcode ✓", "plain ünïcode ✓"},
      {"a\x1b[31mred\x07", "a[31mred", "a [31mred "},
      {"tab\tnew\nline\r\x7f", "tabnewline", "tab new line  "},
      {"c1 \xc2\x9b" "2J and \xc2\xa0nbsp", "c1 2J and \xc2\xa0nbsp", "c1  2J and \xc2\xa0nbsp"},
      {"bad \xff\xc0\x80 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xe2\x9c", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("nul\0byte", 8), "nulbyte", "nul byte"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TerminalSafe(c.in, Controls::kDrop), c.dropped);
    EXPECT_EQ(TerminalSafe(c.in, Controls::kBlank), c.blanked);
  }
}

}  // namespace
}  // namespace quorvane::text
