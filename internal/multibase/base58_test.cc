/*
 * Checks base58btc in both directions: fixed pairs of bytes and text, round trips over many
 * lengths, and refusals with their exact messages. The first two groups use EncodeBase58 and
 * DecodeBase58 together, the last the decoder alone. Empty input goes one way: it encodes to empty
 * text, which the decoder refuses.
 */
#include "internal/multibase/base58.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/testing.h"

namespace quorvane::multibase {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The rows 57 and 58 mark the carry: 57 is the highest digit, "z", while 58 is 1 * 58 + 0, written
// "21" because "1" stands for digit zero.
TEST(Base58Test, KnownTexts) {
  const struct {
    std::vector<std::uint8_t> in;
    std::string_view text;
  } kCases[] = {
      {{}, ""},
      {Bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {Bytes("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x00}, "111"},
      {{57}, "z"},
      {{58}, "21"},
      {{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase58(c.in), c.text);
    if (!c.text.empty()) {
      auto back = DecodeBase58(c.text);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(*back, c.in);
    }
  }
}

TEST(Base58Test, RoundTripsEveryLengthWithLeadingZeros) {
  for (std::size_t size = 0; size < 80; ++size) {
    // Leading zeros add nothing to the number, so their count survives only as leading "1"
    // characters.
    for (std::size_t zeros : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << size << " bytes after " << zeros << " zeros");
      std::vector<std::uint8_t> in(zeros, 0);
      auto pattern = test::Pattern(size);
      in.insert(in.end(), pattern.begin(), pattern.end());
      if (in.empty()) {
        continue;  // empty text is refused by definition
      }
      auto back = DecodeBase58(EncodeBase58(in));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, in);
    }
  }
}

// The message shows an offending character whole, both bytes of a two-byte one; a lone 0xFF is not
// UTF-8 and shows as U+FFFD.
TEST(Base58Test, RefusesBadText) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", "empty base58btc string"},
      {"abc0", "invalid base58btc character '0'"},
      {"1O", "invalid base58btc character 'O'"},
      {"abcI", "invalid base58btc character 'I'"},
      {"l", "invalid base58btc character 'l'"},
      {"ab+c", "invalid base58btc character '+'"},
      {"ab\xC3\xA9", "invalid base58btc character '\xC3\xA9'"},
      {"ab\xff", "invalid base58btc character '\xEF\xBF\xBD'"},
      {"a b", "invalid base58btc character ' '"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase58(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace quorvane::multibase
