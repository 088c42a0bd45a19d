/*
 * Checks that generated keys and their multibase texts belong together, both in memory and after
 * the private keys have been saved and loaded again. The pair tests decode the text and compare it
 * with the public key taken from the private one. The short id test samples many ids for form and
 * variety.
 */
#include "internal/keygen/keygen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "test/testing.h"

namespace quorvane::keygen {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(GenerateEd25519Test, TextIsTheLastHalfOfThePrivateKey) {
  auto pair = GenerateEd25519();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_THAT(pair->public_multibase, StartsWith("z6Mk"));
  auto decoded = multibase::DecodeKey(multibase::Kind::kEd25519, pair->public_multibase);
  ASSERT_TRUE(decoded.has_value());
  const auto bytes = pair->private_key.Bytes();
  // The private key's bytes end with the public key, so everything from offset 32 on must equal
  // the decoded text.
  EXPECT_EQ(*decoded, std::vector<std::uint8_t>(bytes.begin() + 32, bytes.end()));
}

TEST(GenerateX25519Test, TextIsThePublicKey) {
  auto pair = GenerateX25519();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_THAT(pair->public_multibase, StartsWith("z6LS"));
  auto decoded = multibase::DecodeKey(multibase::Kind::kX25519, pair->public_multibase);
  ASSERT_TRUE(decoded.has_value());
  const auto& pub = pair->private_key.PublicKey().bytes;
  EXPECT_EQ(*decoded, std::vector<std::uint8_t>(pub.begin(), pub.end()));
}

TEST(GenerateMLDSA44Test, KeysFitTogetherAndTheirText) {
  auto pair = GenerateMLDSA44();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  ASSERT_EQ(pair->private_key.size(), 2560u);
  ASSERT_EQ(pair->public_key.size(), 1312u);
  auto decoded = multibase::DecodeKey(multibase::Kind::kMLDSA44, pair->public_multibase);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, pair->public_key);
  // Deriving the public key again from the private bytes shows that the two halves match, which
  // the size checks alone would not.
  auto recomputed = mldsa44::PublicKeyFromPrivate(pair->private_key);
  ASSERT_TRUE(recomputed.has_value());
  EXPECT_TRUE(std::ranges::equal(*recomputed, pair->public_key));
}

// A profile's three pairs survive their files and their texts.
TEST(KeySetTest, RoundTripsThroughFilesAndTexts) {
  test::TempDir dir;
  auto ed = GenerateEd25519();
  auto x = GenerateX25519();
  auto pq = GenerateMLDSA44();
  // Stops the test here if a generation failed, since the lines below dereference all three
  // results.
  ASSERT_TRUE(ed.has_value() && x.has_value() && pq.has_value());
  ASSERT_TRUE(pemio::SaveEd25519PrivateKey(ed->private_key, dir.Path() / "ed").has_value());
  ASSERT_TRUE(pemio::SaveX25519PrivateKey(x->private_key, dir.Path() / "x").has_value());
  ASSERT_TRUE(pemio::SavePQPrivateKey(pq->private_key, dir.Path() / "pq").has_value());

  auto ed_back = pemio::LoadEd25519PrivateKey(dir.Path() / "ed");
  auto x_back = pemio::LoadX25519PrivateKey(dir.Path() / "x");
  auto pq_back = pemio::LoadPQPrivateKey(dir.Path() / "pq");
  ASSERT_TRUE(ed_back.has_value() && x_back.has_value() && pq_back.has_value());
  // Only private keys were written, so each text is rebuilt from the loaded key; a match shows
  // that the file kept the whole identity.
  EXPECT_EQ(multibase::EncodeKey(multibase::Kind::kEd25519, ed_back->PublicKey().bytes), ed->public_multibase);
  EXPECT_EQ(multibase::EncodeKey(multibase::Kind::kX25519, x_back->PublicKey().bytes), x->public_multibase);
  auto pq_pub = mldsa44::PublicKeyFromPrivate(*pq_back);
  ASSERT_TRUE(pq_pub.has_value());
  EXPECT_EQ(multibase::EncodeKey(multibase::Kind::kMLDSA44, *pq_pub), pq->public_multibase);
}

TEST(GenerateShortIDTest, EightLowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = GenerateShortID();
    // MatchesRegex must match the whole string, so this checks the length as well as the digits.
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}"));
    seen.insert(id);
  }
  // Leaves room for chance repeats: 200 ids may contain up to 9 duplicates, though among 2^32
  // values even one is very unlikely. A generator stuck on one value would leave a set of size 1
  // and fail.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace quorvane::keygen
