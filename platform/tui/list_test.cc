/*
 * Drives List as a program would: Press turns bytes into keys, feeds them to Update one by one and
 * keeps the returned list and the last command. The tests then check the selection, the visible
 * indices, the filter state or the drawn text. PlainList strips the styling where only the text
 * matters. A height of 0 puts all items on one page, so only the paging test sets a height.
 */
#include "platform/tui/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/cells.h"
#include "platform/tui/keys.h"

namespace quorvane::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// The tests name items by their position here and count matches in these titles, so reordering or
// rewording an entry changes the expected numbers. The filter values are empty, which makes the
// titles what is matched.
std::vector<ListItem> Menu() {
  return {
      {"Self-Managed Setup", "Create a fresh DID identity (interactive)", ""},
      {"Managed Setup", "Setup from Quorvane web enrollment (TOKEN + ID)", ""},
      {"Add Profile", "Add staff or department signing profile", ""},
      {"Activate Managed Mode", "Enable managed mode on existing DID (TOKEN + CID)", ""},
      {"Deploy Department", "Deploy department profile to a server (TOKEN + CID)", ""},
      {"Pull Latest DID", "Fetch latest did.json from server", ""},
      {"Switch Active Profile", "Choose which profile (and identity) signs by default", ""},
      {"Remove Profile", "Remove a profile by name or email", ""},
  };
}

struct Outcome {
  List list;
  Cmd last;
};

// Takes the list by value, so the caller's list is unchanged and can start several cases. The
// flush turns an ESC at the end of `bytes` into "esc". Only the last key's command survives; those
// of earlier keys are overwritten.
Outcome Press(List list, std::string_view bytes) {
  KeyDecoder d;
  std::vector<KeyMsg> keys = d.Feed(bytes);
  for (KeyMsg& k : d.Flush()) {
    keys.push_back(std::move(k));
  }
  Cmd last;
  for (const KeyMsg& k : keys) {
    auto [next, cmd] = list.Update(k);
    list = std::move(next);
    last = std::move(cmd);
  }
  return {std::move(list), std::move(last)};
}

// Skips each escape sequence as a whole and copies everything else byte by byte, which leaves
// multi-byte characters intact.
std::string PlainList(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += text::EscapeLength(s, i);
    } else {
      out += s[i++];
    }
  }
  return out;
}

TEST(ListTest, CursorMovesAndStopsAtTheEnds) {
  List list(Menu(), 60, 0);
  EXPECT_THAT(list.SelectedIndex(), Optional(0));
  const struct {
    std::string_view name;
    std::string keys;
    int want;
  } kCases[] = {
      {"k on the first stays", "k", 0},
      {"up on the first stays", "\x1b[A", 0},
      {"j and down", "j\x1b[B", 2},
      {"down then up", "jjk", 1},
      {"end", "G", 7},
      {"j on the last stays", "Gj\x1b[B", 7},
      {"end then home", "\x1b[Fg", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Press(list, c.keys).list.SelectedIndex(), Optional(c.want));
  }
}

TEST(ListTest, FilterMatchesTitlesWithoutRegardToCase) {
  List list(Menu(), 60, 0);
  auto typed = Press(list, "/PROF").list;
  EXPECT_EQ(typed.filter_state(), FilterState::kFiltering);
  // Titles 2, 6 and 7 contain "profile". Item 4 has the word only in its description and must stay
  // out.
  EXPECT_THAT(typed.VisibleIndices(), ElementsAre(2, 6, 7));
  EXPECT_THAT(typed.SelectedIndex(), Optional(2));
  // Moving while typing picks among the matches, not the full list.
  EXPECT_THAT(Press(typed, "\x1b[B").list.SelectedIndex(), Optional(6));
  // Description text is not matched.
  EXPECT_THAT(Press(list, "/server").list.VisibleIndices(), ElementsAre());
}

// A filter value replaces the title for matching and does not add to it, so "one" finds nothing
// although an item is titled "One".
TEST(ListTest, FilterValueOverridesTheTitle) {
  std::vector<ListItem> items = {{"One", "", "alpha"}, {"Two", "", "beta"}};
  List list(items, 40, 0);
  EXPECT_THAT(Press(list, "/bet").list.VisibleIndices(), ElementsAre(1));
  EXPECT_THAT(Press(list, "/one").list.VisibleIndices(), ElementsAre());
}

// Bytes stand for keys here: \r is enter, a final \x1b is esc and \x7f is backspace. In the last
// check "pulx" matches nothing, and removing the "x" leaves "pul", which matches only "Pull Latest
// DID".
TEST(ListTest, FilterKeysApplyCancelAndRemove) {
  List list(Menu(), 60, 0);
  auto applied = Press(list, "/setup\r").list;
  EXPECT_EQ(applied.filter_state(), FilterState::kApplied);
  EXPECT_THAT(applied.VisibleIndices(), ElementsAre(0, 1));
  EXPECT_THAT(Press(applied, "j").list.SelectedIndex(), Optional(1));

  // Esc with a filter applied removes it and does not quit.
  auto removed = Press(applied, "\x1b");
  EXPECT_EQ(removed.list.filter_state(), FilterState::kUnfiltered);
  EXPECT_EQ(removed.list.VisibleIndices().size(), 8u);
  // An empty command tests false, which shows that this esc was used up by the filter and did not
  // reach the quit branch.
  EXPECT_FALSE(removed.last);

  // Esc while typing cancels the filter.
  auto cancelled = Press(list, "/set\x1b").list;
  EXPECT_EQ(cancelled.filter_state(), FilterState::kUnfiltered);
  EXPECT_EQ(cancelled.FilterText(), "");

  // Enter on an empty filter leaves the list unfiltered.
  EXPECT_EQ(Press(list, "/\r").list.filter_state(), FilterState::kUnfiltered);

  // Backspace widens the match again.
  EXPECT_EQ(Press(list, "/pulx\x7f").list.VisibleIndices().size(), 1u);
}

TEST(ListTest, QuitKeys) {
  List list(Menu(), 60, 0);
  EXPECT_EQ(Press(list, "q").last.kind(), Cmd::Kind::kQuit);
  EXPECT_EQ(Press(list, "\x1b").last.kind(), Cmd::Kind::kQuit);
  EXPECT_EQ(Press(list, "\x03").last.kind(), Cmd::Kind::kQuit);
  // While typing a filter, q is a letter of it.
  auto typing = Press(list, "/q");
  // Compares the kind instead of asking for no command, because UpdateFiltering passes on whatever
  // command the text input returns.
  EXPECT_NE(typing.last.kind(), Cmd::Kind::kQuit);
  EXPECT_EQ(typing.list.FilterText(), "q");
  list.quit_keys = false;
  EXPECT_FALSE(Press(list, "q").last);
}

TEST(ListTest, NothingSelectedWhenTheFilterMatchesNothing) {
  List list(Menu(), 60, 0);
  EXPECT_EQ(Press(list, "/zzz").list.SelectedIndex(), std::nullopt);
}

// The filter shows items 2, 6 and 7, and "jj" puts the cursor on position 2. With only the first
// five items left, item 2 is the sole match, so the cursor must be clamped from 2 to 0.
TEST(ListTest, SetItemsKeepsTheFilterAndTheCursorInRange) {
  List list = Press(List(Menu(), 60, 0), "/profile\r").list;
  list = Press(list, "jj").list;
  std::vector<ListItem> all = Menu();
  std::vector<ListItem> five(all.begin(), all.begin() + 5);
  list.SetItems(five);
  EXPECT_EQ(list.filter_state(), FilterState::kApplied);
  EXPECT_THAT(list.VisibleIndices(), ElementsAre(2));
  EXPECT_THAT(list.SelectedIndex(), Optional(2));
}

TEST(ListTest, DrawsTwoLineItemsWithTheSelectionBar) {
  List list(Menu(), 60, 0);
  list.title = "Quorvane Setup";
  // Differs from the default bar colour, so the check below also shows that styles set by the
  // caller are used. #5B2D8E is 91;45;142 in decimal, as it appears in the escape sequence.
  list.styles.selection_bar = Style().Foreground("#5B2D8E");
  list.styles.selected_title = Style().Foreground("#FFFFFF");
  list.styles.selected_desc = Style().Foreground("#CCCCCC");
  std::string view = list.View();
  EXPECT_THAT(view, HasSubstr("\x1b[38;2;91;45;142m│\x1b[0m \x1b[38;2;255;255;255mSelf-Managed Setup\x1b[0m\n"
                              "  \x1b[38;2;91;45;142m│\x1b[0m \x1b[38;2;204;204;204mCreate a fresh DID"));
  std::string plain = PlainList(view);
  EXPECT_THAT(plain, HasSubstr("  Quorvane Setup"));
  EXPECT_THAT(plain, HasSubstr("8 items"));
  EXPECT_THAT(plain, HasSubstr("\n\n    Managed Setup\n    Setup from Quorvane web enrollment (TOKEN + ID)\n\n"));
  EXPECT_THAT(plain, HasSubstr("/ filter"));
  // Walks the view line by line. The last line has no newline after it, so the loop ends by moving
  // start to the end of the text.
  for (std::size_t start = 0; start < plain.size();) {
    std::size_t nl = plain.find('\n', start);
    std::string line = plain.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    EXPECT_LE(text::CellWidth(line), 60) << line;
    start = nl == std::string::npos ? plain.size() : nl + 1;
  }
}

TEST(ListTest, PagesFitTheHeight) {
  List list(Menu(), 60, 20);
  // 20 lines: title 2, status 2, pagination 1, help 2 leave 13 for items of two lines and one between: four.
  std::string plain = PlainList(list.View());
  // View puts newlines only between lines, so their number plus one is the number of lines drawn.
  // The four items take 11 of the 13 lines, and padding makes up the rest.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n') + 1, 20);
  EXPECT_THAT(plain, HasSubstr("Activate Managed Mode"));
  EXPECT_THAT(plain, Not(HasSubstr("Deploy Department")));
  EXPECT_THAT(plain, HasSubstr("•○"));
  // Eight items at four a page make two pages, so "l" jumps from item 0 to item 4 and "h" goes
  // back to 0. Five "j" presses reach item 5, and the page follows the cursor.
  auto next_page = Press(list, "l").list;
  EXPECT_THAT(next_page.SelectedIndex(), Optional(4));
  EXPECT_THAT(PlainList(next_page.View()), HasSubstr("Deploy Department"));
  EXPECT_THAT(Press(next_page, "h").list.SelectedIndex(), Optional(0));
  EXPECT_THAT(Press(list, "jjjjj").list.View(), HasSubstr("Pull Latest DID"));
}

TEST(ListTest, FilterStatusAndPrompt) {
  List list(Menu(), 60, 0);
  std::string typing = PlainList(Press(list, "/pro").list.View());
  EXPECT_THAT(typing, HasSubstr("Filter: pro"));
  EXPECT_THAT(typing, HasSubstr("“pro” 3 items"));
  EXPECT_THAT(PlainList(Press(list, "/zz").list.View()), HasSubstr("Nothing matches “zz”"));
}

TEST(ListTest, LongTitlesAreCutToTheWidth) {
  // A width of 20 leaves 16 cells for the title: 15 characters and the ellipsis.
  List list({{"A very long title that does not fit at all", "and a description as long as it", ""}}, 20, 0);
  std::string plain = PlainList(list.View());
  EXPECT_THAT(plain, HasSubstr("│ A very long tit…"));
}

TEST(CaseFoldTest, FoldsUnicode) {
  EXPECT_EQ(CaseFold("ProFILE"), "profile");
  EXPECT_EQ(CaseFold("ÉTÉ"), CaseFold("été"));
  EXPECT_EQ(CaseFold("Straße"), "strasse");
}

}  // namespace
}  // namespace quorvane::tui
