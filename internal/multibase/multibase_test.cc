/*
 * Checks how public keys are written as text and read back, from the standard form through the
 * older forms to the refusals. Most inputs are built here: Counting or test::Pattern makes the key
 * bytes, Concat puts a code in front, and Base64Url or EncodeKey turns the result into text.
 * Refusals are compared by their full message, so rewording an error in the decoder means changing
 * the tables here. SameKey, IsStandard and KeySet are tested after DecodeKey because each of them
 * rests on what it accepts.
 */
#include "internal/multibase/multibase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "internal/multibase/base58.h"
#include "platform/text/base64.h"
#include "test/testing.h"

namespace quorvane::multibase {
namespace {

using ::testing::StartsWith;

// Gives the bytes 0, 1, 2 and so on, starting again at 0 after 255, so a 1312-byte key repeats its
// first 256 bytes.
std::vector<std::uint8_t> Counting(std::size_t size) {
  std::vector<std::uint8_t> key(size);
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

// The first argument is taken by value, so a header used in several table rows is not changed by
// the append.
std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, std::span<const std::uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes the unpadded URL-safe alphabet, the same variant DecodeKey reads; padded text is refused.
std::string Base64Url(std::span<const std::uint8_t> bytes) { return text::Base64Encode(bytes, text::Base64::kRawUrl); }

// Kind has a fixed underlying type, so casting 7, 0 or -1 to it is well defined. Such values match
// no case and reach the fallback after each switch: "unknown", code 0 or size 0.
TEST(KindTest, NamesCodesAndSizes) {
  EXPECT_EQ(String(Kind::kEd25519), "Ed25519");
  EXPECT_EQ(String(Kind::kX25519), "X25519");
  EXPECT_EQ(String(Kind::kMLDSA44), "ML-DSA-44");
  EXPECT_EQ(String(static_cast<Kind>(7)), "unknown");
  EXPECT_EQ(Code(Kind::kMLDSA44), 0x1210u);
  EXPECT_EQ(Code(static_cast<Kind>(0)), 0u);
  EXPECT_EQ(KeySize(Kind::kMLDSA44), 1312u);
  EXPECT_EQ(KeySize(static_cast<Kind>(-1)), 0u);
}

// The code is written as a varint before the key: 0xED is over 0x7F, so it becomes ED 01 (low
// seven bits with the continue bit, then 1). Those two bytes are the top of a 34-byte number, so
// the key below them hardly moves the leading base58 digits.
TEST(EncodeKeyTest, StandardTexts) {
  EXPECT_EQ(EncodeKey(Kind::kEd25519, Counting(32)), "z6MkeTGwHmLmuCmgg4ABYhzWVh6ZX7hTwWt8gguAretUfc9c");
  EXPECT_EQ(EncodeKey(Kind::kX25519, Counting(32)), "z6LSbgC4DpuCf7zxewhFPnYcyBm3YgxjEEovsehvWqZzTm8z");
  // Every 32-byte key shows the kind in the first letters, the smallest and the largest included.
  for (const auto& key : {std::vector<std::uint8_t>(32, 0x00), std::vector<std::uint8_t>(32, 0xFF), test::Pattern(32)}) {
    EXPECT_THAT(EncodeKey(Kind::kEd25519, key), StartsWith("z6Mk"));
    EXPECT_THAT(EncodeKey(Kind::kX25519, key), StartsWith("z6LS"));
  }
}

// The stand-in that sizes a document is as long as the longest key text of its kind: no key is longer.
TEST(LongestKeyTextTest, NoKeyIsWrittenLonger) {
  for (Kind kind : {Kind::kEd25519, Kind::kX25519, Kind::kMLDSA44}) {
    SCOPED_TRACE(String(kind));
    const std::string longest = LongestKeyText(kind);
    // The longest text must also decode and encode back to itself, so its length is that of a real
    // key text and not just an upper bound.
    EXPECT_TRUE(IsStandard(kind, longest));
    for (const auto& key : {std::vector<std::uint8_t>(KeySize(kind), 0x00), test::Pattern(KeySize(kind)),
                            Counting(KeySize(kind)), std::vector<std::uint8_t>(KeySize(kind), 0x80)}) {
      EXPECT_LE(EncodeKey(kind, key).size(), longest.size());
    }
  }
}

TEST(DecodeKeyTest, RoundTripsEveryKind) {
  for (Kind kind : {Kind::kEd25519, Kind::kX25519, Kind::kMLDSA44}) {
    SCOPED_TRACE(String(kind));
    auto key = test::Pattern(KeySize(kind));
    auto back = DecodeKey(kind, EncodeKey(kind, key));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, key);
  }
}

// A bare key carries no code, so its length alone decides. With "z" in front, base58 is tried
// first: the base64url of this key begins "AAECAwQFBgcI", and "I" is outside the base58 alphabet,
// so the reader falls back to base64url and finds 32 bytes.
TEST(DecodeKeyTest, ReadsOlderForms) {
  const auto ed = Counting(32);
  const auto pq = test::Pattern(1312);
  // 0x1207 as a varint: the low seven bits 0x07 with the continue bit give 0x87, and 0x1207 >> 7
  // is 0x24. The present code 0x1210 differs in the first byte alone, 0x90.
  const std::vector<std::uint8_t> old_pq_header = {0x87, 0x24};
  const std::vector<std::uint8_t> pq_header = {0x90, 0x24};
  const std::vector<std::uint8_t> ed_header = {0xED, 0x01};
  const struct {
    std::string_view name;
    Kind kind;
    std::string text;
    std::vector<std::uint8_t> want;
  } kCases[] = {
      {"u + bare key", Kind::kEd25519, "u" + Base64Url(ed), ed},
      {"z + base64url bare key", Kind::kEd25519, "z" + Base64Url(ed), ed},
      {"u + header and key", Kind::kEd25519, "u" + Base64Url(Concat(ed_header, ed)), ed},
      {"u + bare X25519 key", Kind::kX25519, "u" + Base64Url(ed), ed},
      {"ML-DSA-44 u + old header", Kind::kMLDSA44, "u" + Base64Url(Concat(old_pq_header, pq)), pq},
      {"ML-DSA-44 u + header", Kind::kMLDSA44, "u" + Base64Url(Concat(pq_header, pq)), pq},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeKey(c.kind, c.text);
    // ASSERT and not EXPECT, because the next check dereferences the result. A failure here ends
    // the test, so the rows after it do not run.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // The two texts differ in every row, so SameKey cannot answer from equal text and has to
    // decode both.
    EXPECT_TRUE(SameKey(c.kind, c.text, EncodeKey(c.kind, c.want)));
  }
}

// DecodeKey checks the kind, then the minimum length, then the maximum, then the prefix, and the
// rows depend on that order: "z" with kind zero fails on its kind, not its length. This is also
// why an ML-DSA-44 text read as X25519 is refused for its length, while an Ed25519 text, short
// enough to be decoded, is named as the other kind.
TEST(DecodeKeyTest, RefusesWithItsReason) {
  const auto key32 = Counting(32);
  const auto pq = test::Pattern(1312);
  const std::vector<std::uint8_t> pq_header = {0x90, 0x24};
  const std::vector<std::uint8_t> old_pq_header = {0x87, 0x24};
  const std::vector<std::uint8_t> ed_header = {0xED, 0x01};
  const std::vector<std::uint8_t> short_pq(pq.begin(), pq.end() - 1);
  // The limit quoted for a 32-byte key is 1 + 34 * 137 / 100 + 1 = 48, and for ML-DSA-44 1 + 1314
  // * 137 / 100 + 1 = 1802, in whole numbers. Refusal begins above twice that, 96 and 3604
  // characters. The unterminated varint row holds twelve 0xFF bytes: ReadVarint gives up after
  // ten, no code is found, and the text is judged as a bare key of 12 bytes.
  const struct {
    std::string_view name;
    Kind kind;
    std::string text;
    std::string want;
  } kCases[] = {
      {"unknown kind", static_cast<Kind>(4), EncodeKey(Kind::kEd25519, key32), "unknown key kind"},
      {"kind zero", static_cast<Kind>(0), "z", "unknown key kind"},
      {"empty", Kind::kEd25519, "", "multibase string too short"},
      {"prefix alone", Kind::kEd25519, "z", "multibase string too short"},
      {"other prefix", Kind::kEd25519, "mAAAA", "unsupported multibase prefix \"m\""},
      {"multi-byte prefix", Kind::kEd25519, "\xC3\xA9\x41", "unsupported multibase prefix \"\xC3\xA9\""},
      {"X25519 text as Ed25519", Kind::kEd25519, EncodeKey(Kind::kX25519, key32),
       "not an Ed25519 key: the text holds an X25519 key"},
      {"Ed25519 text as X25519", Kind::kX25519, EncodeKey(Kind::kEd25519, key32),
       "not an X25519 key: the text holds an Ed25519 key"},
      {"ML-DSA-44 text as X25519", Kind::kX25519, EncodeKey(Kind::kMLDSA44, pq),
       "not an X25519 key: the text is 1796 characters long, and no X25519 key takes more than 48"},
      {"Ed25519 text as ML-DSA-44", Kind::kMLDSA44, EncodeKey(Kind::kEd25519, key32),
       "not an ML-DSA-44 key: the text holds an Ed25519 key"},
      {"u + Ed25519 header and key as X25519", Kind::kX25519, "u" + Base64Url(Concat(ed_header, key32)),
       "not an X25519 key: the text holds an Ed25519 key"},
      {"far too long", Kind::kEd25519, "z" + std::string(1'000'000, '2'),
       "not an Ed25519 key: the text is 1000001 characters long, and no Ed25519 key takes more than 48"},
      {"far too long, ML-DSA-44", Kind::kMLDSA44, "u" + std::string(3605, 'A'),
       "not an ML-DSA-44 key: the text is 3606 characters long, and no ML-DSA-44 key takes more than 1802"},
      {"digit zero falls back to base64url", Kind::kEd25519, "z0abc", "decoded Ed25519 key is 3 bytes; expected 32"},
      {"neither base58 nor base64url", Kind::kEd25519, "z!!!!",
       "not a Ed25519 multibase key (neither base58btc with its multicodec nor legacy base64url)"},
      {"bad base64url", Kind::kEd25519, "u!!!!", "invalid base64url in multibase: illegal base64 data at input byte 0"},
      {"base64url with padding", Kind::kEd25519, "uAA==", "invalid base64url in multibase: illegal base64 data at input byte 2"},
      {"bare key one byte short", Kind::kEd25519, "u" + Base64Url(std::span(key32).first(31)),
       "decoded Ed25519 key is 31 bytes; expected 32"},
      // The standard text of a key of the wrong size says so, not what a base64url reading of it gives.
      {"header and key one byte short", Kind::kEd25519, EncodeKey(Kind::kEd25519, std::span(key32).first(31)),
       "Ed25519 key is 31 bytes; expected 32"},
      {"X25519 header and key one byte long", Kind::kX25519, EncodeKey(Kind::kX25519, Concat(key32, std::vector<std::uint8_t>{7})),
       "X25519 key is 33 bytes; expected 32"},
      {"ML-DSA-44 z + base64url", Kind::kMLDSA44, "z" + Base64Url(Concat(old_pq_header, pq)),
       "not a standard ML-DSA-44 multibase key"},
      {"ML-DSA-44 short key", Kind::kMLDSA44, EncodeKey(Kind::kMLDSA44, short_pq),
       "ML-DSA-44 key is 1311 bytes; expected 1312"},
      {"ML-DSA-44 old header in base58", Kind::kMLDSA44, "z" + EncodeBase58(Concat(old_pq_header, pq)),
       "not a standard ML-DSA-44 multibase key"},
      {"ML-DSA-44 u + bare key", Kind::kMLDSA44, "u" + Base64Url(pq),
       "invalid ML-DSA-44 multibase key (expected multicodec 0x1210)"},
      {"ML-DSA-44 u + old header, short key", Kind::kMLDSA44, "u" + Base64Url(Concat(old_pq_header, short_pq)),
       "invalid ML-DSA-44 multibase key (expected multicodec 0x1210)"},
      {"ML-DSA-44 u + Ed25519 key", Kind::kMLDSA44, "u" + Base64Url(Concat(ed_header, key32)),
       "not an ML-DSA-44 key: the text holds an Ed25519 key"},
      {"unterminated varint", Kind::kEd25519, "u" + Base64Url(std::vector<std::uint8_t>(12, 0xFF)),
       "decoded Ed25519 key is 12 bytes; expected 32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeKey(c.kind, c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(SameKeyTest, ComparesKeysNotTexts) {
  const auto key = Counting(32);
  const std::string standard = EncodeKey(Kind::kEd25519, key);
  EXPECT_TRUE(SameKey(Kind::kEd25519, standard, standard));
  EXPECT_TRUE(SameKey(Kind::kEd25519, "u" + Base64Url(key), standard));
  EXPECT_TRUE(SameKey(Kind::kEd25519, "not a key", "not a key"));  // equal text is enough
  // Equal texts are enough only when not empty; two empty ones go on to DecodeKey, which refuses
  // them.
  EXPECT_FALSE(SameKey(Kind::kEd25519, "", ""));
  EXPECT_FALSE(SameKey(Kind::kEd25519, standard, EncodeKey(Kind::kEd25519, test::Pattern(32))));
  EXPECT_FALSE(SameKey(Kind::kEd25519, standard, "zbad"));
  // Both texts hold the same 32 bytes, but the first names Ed25519 in its code and so does not
  // decode as X25519.
  EXPECT_FALSE(SameKey(Kind::kX25519, standard, "u" + Base64Url(key)));
}

// Contains looks for the exact text first and then for the decoded key under each kind. The bare
// 32-byte key names no kind, so adding its text stores it as both Ed25519 and X25519.
TEST(KeySetTest, HoldsKeysNotTexts) {
  const auto ed = Counting(32);
  const auto pq = test::Pattern(1312);
  KeySet keys;
  keys.Add("u" + Base64Url(ed));         // an older form, decoded as each kind it reads as
  keys.Add(Kind::kMLDSA44, pq);          // bytes, as a key file holds them
  keys.Add("not a key");                 // held only as that very text
  // This text was never added; it is found through the key bytes that the older form decoded to.
  EXPECT_TRUE(keys.Contains(EncodeKey(Kind::kEd25519, ed)));
  EXPECT_TRUE(keys.Contains("u" + Base64Url(ed)));
  EXPECT_TRUE(keys.Contains(EncodeKey(Kind::kMLDSA44, pq)));
  EXPECT_TRUE(keys.Contains("not a key"));
  EXPECT_FALSE(keys.Contains(EncodeKey(Kind::kEd25519, test::Pattern(32))));
  // A cut text decodes to too few bytes under every kind, so it matches neither a held text nor a
  // held key.
  EXPECT_FALSE(keys.Contains(EncodeKey(Kind::kEd25519, Counting(32)).substr(0, 20)));
  EXPECT_FALSE(keys.Contains(""));
}

// A false answer comes about in two ways. The older forms decode, but EncodeKey writes their key
// differently; the others, such as the trailing blank or the wrong kind, already fail in
// DecodeKey.
TEST(IsStandardTest, OnlyTheTextEncodeKeyWrites) {
  const auto key = Counting(32);
  const auto pq = test::Pattern(1312);
  const std::vector<std::uint8_t> ed_header = {0xED, 0x01};
  const std::vector<std::uint8_t> old_pq_header = {0x87, 0x24};
  const std::string ed = EncodeKey(Kind::kEd25519, key);
  const struct {
    std::string_view name;
    Kind kind;
    std::string text;
    bool want;
  } kCases[] = {
      {"Ed25519 standard", Kind::kEd25519, ed, true},
      {"X25519 standard", Kind::kX25519, EncodeKey(Kind::kX25519, key), true},
      {"ML-DSA-44 standard", Kind::kMLDSA44, EncodeKey(Kind::kMLDSA44, pq), true},
      {"u + bare key", Kind::kEd25519, "u" + Base64Url(key), false},
      {"z + base64url bare key", Kind::kEd25519, "z" + Base64Url(key), false},
      {"u + header and key", Kind::kEd25519, "u" + Base64Url(Concat(ed_header, key)), false},
      {"ML-DSA-44 under the older code", Kind::kMLDSA44, "u" + Base64Url(Concat(old_pq_header, pq)), false},
      {"a standard Ed25519 text asked as X25519", Kind::kX25519, ed, false},
      {"standard with a trailing blank", Kind::kEd25519, ed + " ", false},
      {"empty", Kind::kEd25519, "", false},
      {"prefix alone", Kind::kEd25519, "z", false},
      {"unknown prefix", Kind::kEd25519, "m" + ed.substr(1), false},
      {"garbage", Kind::kMLDSA44, "z0OIl", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStandard(c.kind, c.text), c.want);
  }
}

}  // namespace
}  // namespace quorvane::multibase
