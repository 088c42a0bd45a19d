/*
 * Drives the input mainly with the bytes a terminal would send: KeyDecoder turns them into keys,
 * and each copy that Update returns takes the next key. Results are read through Value, Position
 * and View. Blinking is tested without a clock, by handing a tick's message back to Update
 * directly.
 */
#include "platform/tui/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tui/keys.h"

namespace quorvane::tui {
namespace {

// Type feeds the bytes a terminal would send, key by key.
TextInput Type(TextInput in, std::string_view bytes) {
  KeyDecoder d;
  std::vector<KeyMsg> keys = d.Feed(bytes);
  // Feed holds back an incomplete sequence at the end of the bytes; without the flush those keys
  // would be missing.
  for (KeyMsg& k : d.Flush()) {
    keys.push_back(std::move(k));
  }
  for (const KeyMsg& k : keys) {
    in = in.Update(k).first;
  }
  return in;
}

// A new input ignores keys until it has the focus. The blink command is dropped, so the cursor
// stays lit throughout.
TextInput Focused() {
  TextInput in;
  (void)in.Focus();
  return in;
}

TEST(TextInputTest, EditsAtTheCursor) {
  // Positions count characters, not bytes. Some strings below are split because a hex escape takes
  // in every hex digit after it: "\x01a" would be the single byte 0x1a.
  const struct {
    std::string_view name;
    std::string bytes;
    std::string want;
    int pos;
  } kCases[] = {
      {"typing", "abc", "abc", 3},
      {"backspace", "abc\x7f", "ab", 2},
      {"backspace at the start does nothing", "\x7f", "", 0},
      {"insert in the middle", "ac\x1b[Db", "abc", 2},
      {"home and end", "bc\x1b[Ha\x1b[Fd", "abcd", 4},
      {"ctrl+a and ctrl+e",
       "bc\x01"
       "a\x05"
       "d",
       "abcd", 4},
      {"delete under the cursor", "abc\x1b[D\x1b[D\x1b[3~", "ac", 1},
      {"left stops at the start", "ab\x1b[D\x1b[D\x1b[Dx", "xab", 1},
      {"right stops at the end", "ab\x1b[Cx", "abx", 3},
      {"ctrl+u clears before the cursor", "abc\x1b[D\x15", "c", 0},
      {"ctrl+k clears after the cursor", "abc\x1b[D\x1b[D\x0b", "a", 1},
      {"ctrl+w deletes the word before", "one two \x17", "one ", 4},
      {"alt+backspace deletes the word before", "one two\x1b\x7f", "one ", 4},
      {"word left and right", "one two\x1b[1;3Dx\x1b[1;3Cy", "one xtwoy", 9},
      {"wide and combined characters",
       "日本\x7f"
       "é",
       "日é", 2},
      {"ctrl+c and tab are ignored", "a\x03\tb", "ab", 2},
      {"enter types nothing", "a\rb", "ab", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TextInput in = Type(Focused(), c.bytes);
    EXPECT_EQ(in.Value(), c.want);
    EXPECT_EQ(in.Position(), c.pos);
  }
}

TEST(TextInputTest, CharacterLimitCountsCharactersNotBytes) {
  TextInput in = Focused();
  in.char_limit = 3;
  in = Type(in, "ééééé");
  EXPECT_EQ(in.Value(), "ééé");
  in = Type(in,
            "\x7f"
            "x"
            "y");
  // Backspace frees one place at the limit; "x" takes it and "y" is refused.
  EXPECT_EQ(in.Value(), "ééx");

  TextInput yes_no = Focused();
  yes_no.char_limit = 1;
  EXPECT_EQ(Type(yes_no, "yes").Value(), "y");

  TextInput big = Focused();
  big.char_limit = 256;
  EXPECT_EQ(Type(big, std::string(257, 'a')).Length(), 256);

  TextInput set;
  set.char_limit = 2;
  // The limit is reached before the newline, so the result shows the cut and not the dropping of
  // control characters.
  set.SetValue("abc\ndef");
  EXPECT_EQ(set.Value(), "ab");
}

TEST(TextInputTest, UnfocusedInputTakesNoKeys) {
  TextInput in;
  EXPECT_FALSE(in.Focused());
  EXPECT_EQ(Type(in, "abc").Value(), "");
  (void)in.Focus();
  in.Blur();
  EXPECT_EQ(Type(in, "abc").Value(), "");
}

TEST(TextInputTest, PasswordEchoShowsOneCharacterPerCharacter) {
  TextInput in = Focused();
  in.echo = EchoMode::kPassword;
  in = Type(in, "sé cret");
  EXPECT_EQ(in.Value(), "sé cret");
  // With the focus gone no cursor blank is added at the end, so the view is exactly seven echo
  // characters, one of them for the space.
  in.Blur();
  EXPECT_EQ(in.View(), "•••••••");
  in.echo_char = "*";
  EXPECT_EQ(in.View(), "*******");
  in.echo = EchoMode::kNone;
  EXPECT_EQ(in.View(), "");
}

TEST(TextInputTest, PasswordWordMovesDoNotShowWhereBlanksAre) {
  TextInput in = Focused();
  in.echo = EchoMode::kPassword;
  in = Type(in, "ab cd\x17");
  // With normal echo ctrl+w would stop at the blank and leave "ab ", which would reveal where it
  // is.
  EXPECT_EQ(in.Value(), "");
}

TEST(TextInputTest, DrawsPlaceholderTextAndCursor) {
  const std::string rev = Style().Reverse().Render("x").substr(0, 4);  // "\x1b[7m"
  TextInput in;
  in.placeholder = "y/n";
  in.styles.placeholder = Style();
  EXPECT_EQ(in.View(), "y/n");
  (void)in.Focus();
  EXPECT_EQ(in.View(), rev + "y\x1b[0m/n");  // the cursor sits on the placeholder's first character
  in = Type(in, "ab");
  EXPECT_EQ(in.View(), "ab" + rev + " \x1b[0m");
  in = Type(in, "\x1b[D");
  EXPECT_EQ(in.View(), "a" + rev + "b\x1b[0m");
  in.prompt = "> ";
  EXPECT_EQ(in.View(), "> a" + rev + "b\x1b[0m");
}

TEST(TextInputTest, ScrollsWithinItsWidth) {
  TextInput in = Focused();
  in.width = 5;
  in.styles.cursor = Style();  // cursor drawn plain, so the view reads as text
  in = Type(in, "abcdefgh");
  EXPECT_EQ(in.View(), "efgh ");  // the cursor cell at the end counts
  in = Type(in, "\x1b[H");
  EXPECT_EQ(in.View(), "abcde");
  in = Type(in, "\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C");
  // Six steps from the start put the cursor on "g". Offset 2 is the first that fits: four cells
  // for "cdef" and one for the cursor.
  EXPECT_EQ(in.View(), "cdefg");
  in = Type(in, "\x1b[F\x7f\x7f\x7f");
  // Five characters remain and the cursor needs a cell as well, six in all, so "a" stays out of
  // view.
  EXPECT_EQ(in.View(), "bcde ");  // deleting brings text back from the left
}

TEST(TextInputTest, ScrollsWideCharactersByCells) {
  TextInput in = Focused();
  in.width = 5;
  in.styles.cursor = Style();
  in = Type(in, "日本語");
  // Two wide characters take four cells and the cursor the fifth, so the first character scrolls
  // out whole.
  EXPECT_EQ(in.View(), "本語 ");
}

TEST(TextInputTest, BlinksOnlyOnItsOwnCurrentTick) {
  TextInput in;
  EXPECT_FALSE(in.Blink());
  Cmd blink = in.Focus();
  ASSERT_EQ(blink.kind(), Cmd::Kind::kTick);
  EXPECT_EQ(blink.Delay(), kBlinkInterval);
  in.placeholder = "p";
  in.styles.placeholder = Style();
  std::string lit = in.View();
  auto [off, next] = in.Update(blink.Message());
  EXPECT_EQ(off.View(), "p");
  ASSERT_EQ(next.kind(), Cmd::Kind::kTick);
  // The old tick again changes nothing.
  auto [same, none] = off.Update(blink.Message());
  EXPECT_EQ(same.View(), "p");
  // The first delivery raised the tag in `off`, so the repeated tick must not start a second
  // chain.
  EXPECT_FALSE(none);
  // Typing lights the cursor again.
  auto [typed, restart] = off.Update(KeyMsg{"a", {U'a'}, false});
  EXPECT_NE(typed.View().find("\x1b[7m"), std::string::npos);
  EXPECT_EQ(restart.kind(), Cmd::Kind::kTick);
  // The view before the first tick must differ from the plain placeholder, or the check that the
  // tick turned the cursor off would prove nothing.
  EXPECT_NE(lit, "p");
}

}  // namespace
}  // namespace quorvane::tui
