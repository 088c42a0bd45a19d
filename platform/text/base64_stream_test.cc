/*
 * Holds the streaming encoder and decoder to the results of Base64Encode and Base64Decode, so that
 * few expected values are written out by hand. Each decoding test runs a text through OneShot and
 * through Streamed and compares the two outcomes, bytes or error offset. The texts range from
 * hand-picked edge cases over long ones that reach the vector loops to short random ones.
 */
#include "platform/text/base64_stream.h"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/base64.h"
#include "test/testing.h"

namespace quorvane::text {
namespace {

// A failed outcome carries no bytes on either side, so comparing two failures comes down to
// comparing their offsets.
struct Decoded {
  std::vector<std::uint8_t> bytes;
  std::optional<std::size_t> error;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// OneShot is what the shared decoder says about the whole text: the yardstick.
Decoded OneShot(std::string_view text) {
  auto got = Base64Decode(text);
  if (!got) {
    return {.error = got.error().offset};
  }
  return {.bytes = *got};
}

// Streamed feeds the text in pieces of `piece` characters through both entry points.
Decoded Streamed(std::string_view text, std::size_t piece, bool one_by_one_specials) {
  Base64Decoder decoder;
  Decoded out;
  std::vector<std::uint8_t> buf;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    std::string_view part = text.substr(at, piece);
    // Even a piece of one character needs room for 3 bytes, as it may complete a quantum begun in
    // earlier pieces; MaxDecodedSize(1) is 3.
    buf.resize(Base64Decoder::MaxDecodedSize(part.size()));
    std::size_t n = 0;
    // This branch does by hand what Decode does inside, as a caller would who wants to look at
    // each special character first.
    if (one_by_one_specials) {
      while (!part.empty()) {
        std::size_t consumed = 0;
        n += decoder.DecodeAlphabet(part, buf.data() + n, consumed);
        part.remove_prefix(consumed);
        if (!part.empty()) {
          n += decoder.DecodeOne(part.front(), buf.data() + n);
          part.remove_prefix(1);
        }
      }
    } else {
      n = decoder.Decode(part, buf.data());
    }
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  decoder.Finish();
  out.error = decoder.Error();
  if (out.error) {
    // The decoder may have given bytes before it failed, while OneShot returns none with an error.
    out.bytes.clear();
  }
  return out;
}

TEST(Base64StreamTest, EncodesAsTheSharedEncoderAtEverySize) {
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 255, 256, 257, 3 * 4096 + 1}) {
    SCOPED_TRACE(size);
    const auto bytes = test::Pattern(size);
    std::string got(Base64EncodedSize(size), '\0');
    ASSERT_EQ(Base64EncodeTo(bytes, got.data()), got.size());
    EXPECT_EQ(got, Base64Encode(bytes));
  }
}

TEST(Base64StreamTest, EncodesInGroupPiecesAsInOne) {
  const auto bytes = test::Pattern(3 * 1000 + 2);
  std::string got;
  // The step of 21 is a multiple of kBase64Group, so no piece but the last is padded. Of 3002
  // bytes the last piece gets 20, which end in one "=".
  for (std::size_t at = 0; at < bytes.size(); at += 3 * 7) {
    const auto piece = std::span(bytes).subspan(at, std::min<std::size_t>(3 * 7, bytes.size() - at));
    std::string part(Base64EncodedSize(piece.size()), '\0');
    part.resize(Base64EncodeTo(piece, part.data()));
    got += part;
  }
  EXPECT_EQ(got, Base64Encode(bytes));
}

TEST(Base64StreamTest, DecodesAndFailsAsTheSharedDecoderInAnyPieces) {
  const std::string long_text = Base64Encode(test::Pattern(1000));
  const std::string kCases[] = {
      "",
      "QQ==",
      "QUI=",
      "QUJD",
      "QUJDRA==",
      "QU\nJD\r\nRA=\n=",  // line breaks anywhere, also between the two "="
      "Q",                 // a cut quantum
      "QQ",
      "QUI",
      "QQ=",       // one "=" where two are needed
      "QQ=A",      // something else in place of the second "="
      "QQ==QQ==",  // data after the padding
      "QUI=\n\nx",
      "Q===",
      "=QQ=",
      "QU!D",
      "QUJD\x80",
      "QUJD\"",
      "QUJD ",
      "QUJ\tD",
      "QR==",  // bits after the last byte are tolerated
      long_text,
      long_text + "=",
      long_text.substr(0, 801) + "*" + long_text.substr(801),
  };
  for (const std::string& text : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << text.substr(0, 40) << '"');
    const Decoded want = OneShot(text);
    // Pieces of 1 split every quantum and the two "=" across calls; pieces of 64 are long enough
    // for a vector step, which needs 48 characters.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{64},
                              std::max<std::size_t>(text.size(), 1)}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Streamed(text, piece, false), want);
      EXPECT_EQ(Streamed(text, piece, true), want);
    }
  }
}

// Long texts take the vector loops; a stray byte at any place of a block must still be found where the
// plain loop finds it.
TEST(Base64StreamTest, LongTextsDecodeAsTheSharedDecoderWithAStrayByteAnywhere) {
  // 300 bytes make 400 characters without padding, so the stray byte is the only irregularity.
  const std::string good = Base64Encode(test::Pattern(3 * 100));
  EXPECT_EQ(Streamed(good, good.size(), false), OneShot(good));
  for (std::size_t at = 0; at < 130; ++at) {
    // Several of these are direct neighbours of the alphabet's ranges, such as ":" after "9" and
    // "@" before "A". A line feed is skipped but replaces a symbol, so 399 are left and the last
    // quantum stays open: the error is 400 - 3 = 397.
    for (char stray : {'!', '=', '\n', '\x80', '"', ':', '@', '[', '`', '{', '\x7f', '\0'}) {
      std::string text = good;
      text[at] = stray;
      SCOPED_TRACE(testing::Message() << at << " " << int{stray});
      ASSERT_EQ(Streamed(text, text.size(), false), OneShot(text));
    }
  }
  // An encoding step needs 28 bytes and takes 24: 27 bytes allow none, 28 and 51 allow one, and 52
  // allow two.
  for (std::size_t size : {0, 1, 23, 24, 27, 28, 29, 51, 52, 100, 1000}) {
    const auto bytes = test::Pattern(size);
    std::string got(Base64EncodedSize(size), '\0');
    ASSERT_EQ(Base64EncodeTo(bytes, got.data()), got.size());
    ASSERT_EQ(got, Base64Encode(bytes)) << size;
  }
}

TEST(Base64StreamTest, RandomTextsDecodeAsTheSharedDecoder) {
  // The fixed seed makes every run try the same texts, so a failure can be repeated.
  std::mt19937 rng(20260314);
  constexpr std::string_view kChars = "AZaz09+/=\n\r!QUJD";
  for (int round = 0; round < 3000; ++round) {
    // At most 23 characters, too few for a vector step; these rounds exercise the table loop and
    // the state machine.
    std::string text(rng() % 24, ' ');
    for (char& c : text) {
      c = kChars[rng() % kChars.size()];
    }
    SCOPED_TRACE(text);
    const Decoded want = OneShot(text);
    ASSERT_EQ(Streamed(text, 1 + rng() % 5, round % 2 == 0), want);
  }
}

}  // namespace
}  // namespace quorvane::text
