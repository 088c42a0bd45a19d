/*
 * Checks how KeyDecoder turns terminal bytes into named keys and when it waits for more of them.
 * Feed returns the keys that are complete so far, Pending tells whether an unfinished tail is
 * held, and Flush settles that tail once nothing more is coming. The table tests go through
 * Decode, which builds a new decoder for each case, so no bytes leak from one case to the next.
 * The later tests drive a decoder directly to see its state between calls.
 */
#include "platform/tui/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> Names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const KeyMsg& k : keys) {
    out.push_back(k.name);
  }
  return out;
}

// Decode feeds each chunk in turn and flushes at the end, as the loop does after its wait.
std::vector<std::string> Decode(const std::vector<std::string>& chunks) {
  KeyDecoder d;
  std::vector<std::string> names;
  for (const std::string& c : chunks) {
    for (const std::string& n : Names(d.Feed(c))) {
      names.push_back(n);
    }
  }
  // Without this flush a chunk list that ends in a bare ESC would yield no key, since Feed holds
  // that byte back as a possible start of a sequence.
  for (const std::string& n : Names(d.Flush())) {
    names.push_back(n);
  }
  return names;
}

TEST(KeyDecoderTest, NamesBytes) {
  // Each case is one read followed by a flush. The nul case builds its string by count, because a
  // "\0" literal would convert to an empty std::string.
  const struct {
    std::string_view name;
    std::string bytes;
    std::vector<std::string> want;
  } kCases[] = {
      {"letters and digits as themselves", "qjk19", {"q", "j", "k", "1", "9"}},
      {"space", " ", {" "}},
      {"ctrl+c", "\x03", {"ctrl+c"}},
      {"carriage return is enter", "\r", {"enter"}},
      {"line feed is enter", "\n", {"enter"}},
      {"tab", "\t", {"tab"}},
      {"delete byte is backspace", "\x7f", {"backspace"}},
      {"BS is backspace", "\x08", {"backspace"}},
      {"ctrl letters", "\x01\x15\x17", {"ctrl+a", "ctrl+u", "ctrl+w"}},
      {"nul", std::string(1, '\0'), {"ctrl+@"}},
      {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"SS3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
      {"shift+tab", "\x1b[Z", {"shift+tab"}},
      {"home and end both forms", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH", {"home", "end", "home", "end", "home"}},
      {"paging and delete", "\x1b[5~\x1b[6~\x1b[3~", {"pgup", "pgdown", "delete"}},
      {"modified arrows", "\x1b[1;5C\x1b[1;3D\x1b[1;2A", {"ctrl+right", "alt+left", "shift+up"}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      {"alt with a letter", "\x1bx", {"alt+x"}},
      {"alt with backspace", "\x1b\x7f", {"alt+backspace"}},
      {"unknown and private sequences name nothing", "\x1b[?1;2c\x1b[I\x1b[200~a", {"a"}},
      {"two escapes are a lone esc and what follows", "\x1b\x1b[A", {"esc", "up"}},
      {"lone esc after the wait", "\x1b", {"esc"}},
      {"cut CSI after the wait: esc, then the bytes", "\x1b[", {"esc", "["}},
      {"two-byte rune", "é", {"é"}},
      {"three-byte rune", "€", {"€"}},
      {"four-byte rune", "😀", {"😀"}},
      {"invalid bytes are dropped", "a\xff\xc3(b", {"a", "(", "b"}},
      {"overlong form is dropped",
       "\xc0\xaf"
       "z",
       {"z"}},
      {"C1 control is dropped",
       "\xc2\x85"
       "z",
       {"z"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Decode({c.bytes}), ElementsAreArray(c.want));
  }
}

// The wanted lists are exact, so a decoder that gave "esc" too early would fail here: in the
// byte-by-byte case five feeds must yield nothing and the sixth, "C", must yield the single key
// "ctrl+right".
TEST(KeyDecoderTest, JoinsSequencesSplitAcrossReads) {
  const struct {
    std::string_view name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } kCases[] = {
      {"ESC | [A", {"\x1b", "[A"}, {"up"}},
      {"ESC[ | A", {"\x1b[", "A"}, {"up"}},
      {"ESC O | A", {"\x1bO", "A"}, {"up"}},
      {"byte by byte with modifier", {"\x1b", "[", "1", ";", "5", "C"}, {"ctrl+right"}},
      {"shift+tab split", {"\x1b[", "Z"}, {"shift+tab"}},
      {"rune split", {"\xe2", "\x82", "\xac"}, {"€"}},
      {"rune then escape in one read, rest later", {"a\x1b[", "B", "q"}, {"a", "down", "q"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Decode(c.chunks), ElementsAreArray(c.want));
  }
}

TEST(KeyDecoderTest, HoldsBackAnIncompleteTailUntilFlushed) {
  KeyDecoder d;
  EXPECT_THAT(d.Feed("\x1b"), IsEmpty());
  EXPECT_TRUE(d.Pending());
  EXPECT_THAT(Names(d.Flush()), ElementsAre("esc"));
  EXPECT_FALSE(d.Pending());

  // The same decoder goes on after a flush. "k" comes out at once, while \xe2\x82, the first two
  // of the three bytes of "€", stay behind.
  EXPECT_THAT(Names(d.Feed("k\xe2\x82")), ElementsAre("k"));
  EXPECT_TRUE(d.Pending());
  EXPECT_THAT(d.Flush(), IsEmpty());  // a cut character types nothing
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoderTest, RunesCarryTheCharacterTyped) {
  KeyDecoder d;
  auto keys = d.Feed("é\x1bq\x1b[A");
  // An ASSERT, not an EXPECT, because the lines below index up to keys[2].
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_THAT(keys[0].runes, ElementsAre(U'é'));
  EXPECT_FALSE(keys[0].alt);
  EXPECT_EQ(keys[1].name, "alt+q");
  EXPECT_TRUE(keys[1].alt);
  EXPECT_THAT(keys[1].runes, ElementsAre(U'q'));
  EXPECT_THAT(keys[2].runes, IsEmpty());
}

TEST(KeyDecoderTest, DropsAnEndlessSequenceInsteadOfHoldingIt) {
  KeyDecoder d;
  // A hundred parameter digits with no final byte: the decoder must give up within this one Feed,
  // without a Flush.
  EXPECT_THAT(d.Feed("\x1b[" + std::string(100, '1')), IsEmpty());
  EXPECT_FALSE(d.Pending());
  // "q" could itself end a CSI sequence, so it comes out as a letter only if the digits before it
  // are really gone.
  EXPECT_THAT(Names(d.Feed("q")), ElementsAre("q"));
}

}  // namespace
}  // namespace quorvane::tui
