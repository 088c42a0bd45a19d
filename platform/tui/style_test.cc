/*
 * Checks the exact text Style, Truncate, PadRight and ParseColor give, escape bytes included.
 * Where the escapes matter, the tests compare raw output. Where only the layout matters, they pass
 * it through Plain and then Lines, so that the expected rows read as they look on screen. Widths
 * are counted in terminal cells throughout, which is why wide and accented characters turn up in
 * the layout cases.
 */
#include "platform/tui/style.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/cells.h"

namespace quorvane::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Plain removes escape sequences, leaving what the terminal shows.
std::string Plain(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      // The index moves only by what EscapeLength returns here, so the loop relies on that being
      // at least 1 at an escape byte.
      i += text::EscapeLength(s, i);
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Splits at each newline and always gives at least one element. A newline at the end adds an empty
// last element, which is how an empty margin row below the text shows up in the expected rows.
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) {
      return out;
    }
    start = nl + 1;
  }
}

TEST(ParseColorTest, ReadsBothHexForms) {
  EXPECT_THAT(ParseColor("#5B2D8E"), Optional(Rgb{0x5b, 0x2d, 0x8e}));
  EXPECT_THAT(ParseColor("#5b2d8e"), Optional(Rgb{0x5b, 0x2d, 0x8e}));
  // In the short form each digit is doubled: f gives ff, A gives aa and 0 gives 00.
  EXPECT_THAT(ParseColor("#fA0"), Optional(Rgb{0xff, 0xaa, 0x00}));
  for (std::string_view bad : {"", "5B2D8E", "#5B2D8", "#5B2D8EE", "#GG0000", "#"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseColor(bad), std::nullopt);
  }
}

TEST(StyleTest, EmptyStyleLeavesTextAlone) { EXPECT_EQ(Style().Render("a\tb\nc"), "a\tb\nc"); }

TEST(StyleTest, WritesAttributesAndTrueColour) {
  // All attributes share one sequence, in the order bold, foreground, background. The hex pairs
  // come out in decimal: 5B is 91, 2D is 45 and 8E is 142.
  EXPECT_EQ(Style().Bold().Foreground("#FFFFFF").Background("#5B2D8E").Render("x"),
            "\x1b[1;38;2;255;255;255;48;2;91;45;142mx\x1b[0m");
  EXPECT_EQ(Style().Foreground("#00CC66").Render("[PASS]"), "\x1b[38;2;0;204;102m[PASS]\x1b[0m");
  // An unreadable colour is no colour at all.
  EXPECT_EQ(Style().Foreground("purple").Render("x"), "x");
}

TEST(StyleTest, StylesEveryLineOnItsOwn) {
  // Each line opens and closes its own sequence, so no style runs across a newline, and an empty
  // line gets no escapes at all.
  EXPECT_EQ(Style().Bold().Render("a\n\nb"), "\x1b[1ma\x1b[0m\n\n\x1b[1mb\x1b[0m");
}

TEST(StyleTest, InnerResetKeepsTheOuterStyle) {
  std::string inner = Style().Bold().Render("in");
  // The reset that ends the inner text also ends the outer colour, so the outer sequence has to be
  // written again before "b".
  EXPECT_EQ(Style().Foreground("#FF4444").Render("a" + inner + "b"),
            "\x1b[38;2;255;68;68ma\x1b[1min\x1b[0m\x1b[38;2;255;68;68mb\x1b[0m");
}

// Two padding values are vertical then horizontal; four go top, right, bottom, left. So Padding(1,
// 2, 0, 3) around "x" gives a blank row of 3 + 1 + 2 = 6 cells above the text. Width includes the
// padding: Width(6) with one cell on each side leaves four, and "abcdef" breaks after "abcd".
TEST(StyleTest, PaddingMarginsAndWidthInCells) {
  const struct {
    std::string_view name;
    Style style;
    std::string text;
    std::vector<std::string> want;  // as shown, escapes removed
  } kCases[] = {
      {"horizontal padding", Style().Padding(0, 2), "ab", {"  ab  "}},
      {"vertical padding fills the width", Style().Padding(1, 1), "ab\nc", {"    ", " ab ", " c  ", "    "}},
      {"four-value padding", Style().Padding(1, 2, 0, 3), "x", {"      ", "   x  "}},
      {"fixed width fills", Style().Width(6), "ab", {"ab    "}},
      {"fixed width wraps between words", Style().Width(7), "one two three", {"one two", "three  "}},
      {"width counts padding", Style().Width(6).Padding(0, 1), "abcdef", {" abcd ", " ef   "}},
      {"wide characters take two cells", Style().Width(5), "日本語", {"日本 ", "語   "}},
      {"center", Style().Width(6).Align(Alignment::kCenter), "ab", {"  ab  "}},
      {"right", Style().Width(6).Align(Alignment::kRight), "ab", {"    ab"}},
      {"lines align within the widest", Style().Align(Alignment::kRight), "abc\n日", {"abc", " 日"}},
      {"margins are outside and empty above and below",
       Style().MarginTop(1).MarginBottom(1).MarginLeft(2),
       "ab",
       {"", "  ab", ""}},
      {"a right margin is blanks", Style().MarginRight(2), "ab", {"ab  "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Lines(Plain(c.style.Render(c.text))), testing::ElementsAreArray(c.want));
  }
}

TEST(StyleTest, MarginsAreNeverColoured) {
  std::string got = Style().Background("#003300").MarginLeft(2).MarginTop(1).Render("x");
  // The top margin is a bare newline and the left margin's two blanks come before the colour
  // sequence, so the background covers "x" alone.
  EXPECT_EQ(got, "\n  \x1b[48;2;0;51;0mx\x1b[0m");
}

TEST(StyleTest, RoundedBorderInItsOwnColour) {
  Style box = Style().Border(kRoundedBorder).BorderForeground("#5B2D8E").Padding(1, 2);
  std::string got = box.Render("DID:  x\nKey:  日本");
  std::vector<std::string> lines = Lines(Plain(got));
  // The longer text line is 10 cells, as 日本 takes four. Two cells of padding on each side make 14,
  // and the two border columns 16.
  EXPECT_THAT(lines, ElementsAre("╭──────────────╮", "│              │", "│  DID:  x     │", "│  Key:  日本  │",
                                 "│              │", "╰──────────────╯"));
  for (const std::string& l : lines) {
    EXPECT_EQ(text::CellWidth(l), 16) << l;
  }
  // Each border piece carries the border colour and switches it off again.
  EXPECT_THAT(Lines(got)[0], testing::StartsWith("\x1b[38;2;91;45;142m╭"));
  EXPECT_THAT(Lines(got)[2], testing::StartsWith("\x1b[38;2;91;45;142m│\x1b[0m  DID:"));
}

TEST(StyleTest, BorderAroundStyledTextMeasuresCellsNotBytes) {
  // Seven cells, but nine bytes in UTF-8 even before the escapes are added; the border must come
  // out seven wide.
  std::string inner = Style().Bold().Foreground("#5B9BD5").Render("ünïcode");
  std::vector<std::string> lines = Lines(Plain(Style().Border(kRoundedBorder).Render(inner + "\nab")));
  EXPECT_THAT(lines, ElementsAre("╭───────╮", "│ünïcode│", "│ab     │", "╰───────╯"));
}

TEST(StyleTest, TitleBarLook) {
  Style title = Style().Bold().Foreground("#FFFFFF").Background("#5B2D8E").Padding(0, 2);
  // Of the three blanks on each side two are padding and one belongs to the text; all lie inside
  // one coloured run.
  EXPECT_EQ(title.Render(" Quorvane Sign "), "\x1b[1;38;2;255;255;255;48;2;91;45;142m   Quorvane Sign   \x1b[0m");
}

TEST(TruncateTest, CutsByCellsKeepingEscapesWhole) {
  EXPECT_EQ(Truncate("abcdef", 4), "abcd");
  // The tail counts towards the limit: three cells of text and one for the ellipsis. Text that
  // fits exactly, as in the next case, gets no tail.
  EXPECT_EQ(Truncate("abcdef", 4, "…"), "abc…");
  EXPECT_EQ(Truncate("abc", 3, "…"), "abc");
  EXPECT_EQ(Truncate("日本語", 5, "…"), "日本…");
  EXPECT_EQ(Truncate("日本語", 3), "日");  // a wide character never lands half inside
  // Escapes take no cells, and the reset after the cut is kept, so the bold does not run on.
  EXPECT_EQ(Truncate("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m");
  EXPECT_EQ(Truncate("abc", 0), "");
}

TEST(PadRightTest, FillsToCells) {
  EXPECT_EQ(PadRight("日", 4), "日  ");
  // Text already wider than the target is returned whole, never cut.
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
}

}  // namespace
}  // namespace quorvane::tui
