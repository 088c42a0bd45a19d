/*
 * Checks Base64Encode, Base64Append and Base64Decode against fixed vectors, round trips and exact
 * error offsets. DecodedText folds both outcomes of a decode into one string, so that a table row
 * can expect either the bytes or "error at N". The later tests use inputs long enough for block
 * decoding and require the same answers there as the short cases give.
 */
#include "platform/text/base64.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

std::string DecodedText(std::string_view in, Base64 e) {
  auto got = Base64Decode(in, e);
  if (!got) {
    return "error at " + std::to_string(got.error().offset);
  }
  return std::string(got->begin(), got->end());
}

TEST(Base64Test, EncodesRfc4648Vectors) {
  // The last row has digits that differ between the alphabets: the bits of FB FF, filled up with
  // zeros, split into 62, 63 and 60, which is "+/8" in one and "-_8" in the other.
  const struct {
    std::string_view in, std, raw_url;
  } kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawUrl), c.raw_url);
    EXPECT_EQ(DecodedText(c.std, Base64::kStd), c.in);
    EXPECT_EQ(DecodedText(c.raw_url, Base64::kRawUrl), c.in);
  }
}

TEST(Base64Test, EveryLengthEncodesToWhatDecodesBackAndAppendsAfterWhatIsThere) {
  const struct {
    Base64 encoding;
    bool padded;
  } kEncodings[] = {{Base64::kStd, true}, {Base64::kRawStd, false}, {Base64::kUrl, true}, {Base64::kRawUrl, false}};
  std::string bytes;
  // bytes grows by one at the end of each round, so it holds exactly n bytes here.
  for (std::size_t n = 0; n <= 70; ++n) {
    for (const auto& e : kEncodings) {
      SCOPED_TRACE(testing::Message() << "length " << n << ", encoding " << static_cast<int>(e.encoding));
      const std::string encoded = Base64Encode(bytes, e.encoding);
      // Without padding the length is the bit count divided by 6 and rounded up: 1 byte gives 13 /
      // 6 = 2 characters and 2 bytes give 21 / 6 = 3.
      EXPECT_EQ(encoded.size(), e.padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6);
      EXPECT_EQ(encoded.find('=') == std::string::npos, !e.padded || n % 3 == 0);
      EXPECT_EQ(DecodedText(encoded, e.encoding), bytes);
      std::string appended = "already here.";
      Base64Append(appended, bytes, e.encoding);
      EXPECT_EQ(appended, "already here." + encoded);
    }
    // From n = 37 on the subtraction wraps around, which is well defined for std::size_t; the cast
    // keeps the low byte, 0xFC for 37.
    bytes += static_cast<char>(0xFF - n * 7);
  }
}

TEST(Base64Test, DecodingRules) {
  // An incomplete last quantum is reported where it starts ("Zg" at 0, "Zm9vY" at 4), but a
  // missing second "=" at the end of the text ("Zg=" at 3).
  const struct {
    std::string_view name, in;
    Base64 encoding;
    std::string want;
  } kCases[] = {
      {"line breaks anywhere are skipped", "Zm9v\r\nYm\nFy\n", Base64::kStd, "foobar"},
      {"line break between padding signs", "Zg=\n=", Base64::kStd, "f"},
      {"padding required", "Zg", Base64::kStd, "error at 0"},
      {"padding refused without it", "Zg==", Base64::kRawStd, "error at 2"},
      {"single symbol left", "Zm9vY", Base64::kRawStd, "error at 4"},
      {"one padding sign too few", "Zg=", Base64::kStd, "error at 3"},
      {"data after padding", "Zg==Zg==", Base64::kStd, "error at 4"},
      {"padding too early", "Z===", Base64::kStd, "error at 1"},
      {"url symbol in std", "-_8=", Base64::kStd, "error at 0"},
      {"std symbol in url", "+/8", Base64::kRawUrl, "error at 0"},
      {"blank is not skipped", "Zm9v Zm9v", Base64::kStd, "error at 4"},
      {"non-zero trailing bits tolerated", "Zh==", Base64::kStd, "f"},
      {"only line breaks", "\n\r\n", Base64::kStd, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodedText(c.in, c.encoding), c.want);
  }
}

// Long inputs go through the decoder's run of whole quanta; breaks, padding and a bad symbol anywhere in
// them must come out as they do in short ones.
TEST(Base64Test, LongInputsDecodeAsShortOnes) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                           std::size_t{57}, std::size_t{100}, std::size_t{3001}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // The factor 131 is odd, so any 256 consecutive bytes take every value once.
      data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    const std::string encoded = Base64Encode(data);
    EXPECT_EQ(DecodedText(encoded, Base64::kStd), data);
    std::string wrapped;
    // 76 is a multiple of four, so these breaks fall between quanta; the last one follows the
    // padding, where a break must still be accepted.
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
      wrapped += encoded.substr(i, 76) + "\r\n";
    }
    EXPECT_EQ(DecodedText(wrapped, Base64::kStd), data);
    // Sizes up to 4 encode to at most 8 characters and are left out. For 57 bytes there are 76
    // characters, and the bad one is at 76 / 2 + 1 = 39.
    if (encoded.size() > 8) {
      std::string bad = encoded;
      bad[encoded.size() / 2 + 1] = '*';
      EXPECT_EQ(DecodedText(bad, Base64::kStd), "error at " + std::to_string(encoded.size() / 2 + 1));
    }
  }
}

// The decoder takes long runs of the standard alphabet in blocks: any byte outside it, in any block or
// between them, must stop decoding exactly where a short input would, and a line break must still be skipped.
TEST(Base64Test, EveryByteOutsideTheAlphabetIsFoundWhereverItLies) {
  std::string data(150, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 89 + 3) & 0xFF);
  }
  const std::string encoded = Base64Encode(data);  // 200 symbols, every one of the alphabet among them
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    if (kAlphabet.find(c) != std::string_view::npos) {
      continue;
    }
    // Of 200 characters the vector loop can take five blocks of 32, since it needs 48 left for
    // each step; these 160 places are that part. The step of 1 to 7 depends on the byte, which
    // limits the work and varies the places tried.
    for (std::size_t at = 0; at < 160; at += (byte % 7) + 1) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      std::string text = encoded;
      if (c == '\n' || c == '\r') {
        // The break is inserted, not written over a symbol, so all 200 symbols remain and the data
        // must come back whole. It also shifts the symbols after it by one against the
        // 32-character blocks.
        text.insert(at, 1, c);
        EXPECT_EQ(DecodedText(text, Base64::kStd), data);
      } else {
        text[at] = c;
        // Padding ending a quantum of three is whole; what follows it is the fault.
        const std::size_t want = c == '=' && at % 4 == 3 ? at + 1 : at;
        EXPECT_EQ(DecodedText(text, Base64::kStd), "error at " + std::to_string(want));
      }
    }
  }
}

TEST(Base64Test, ErrorText) {
  EXPECT_EQ(Base64DecodeError{7}.Text(), "illegal base64 data at input byte 7");
}

}  // namespace
}  // namespace quorvane::text
