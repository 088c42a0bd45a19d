/*
 * Checks the cryptographic building blocks one at a time: Ed25519, X25519, HKDF-SHA-256,
 * AES-256-GCM and the random source. Known answers fix the exact output where the algorithm is
 * deterministic, and generated keys serve for round trips and refusals. Inputs and expected values
 * are written as hex, with FromHex reading them and HexLower printing results for comparison, so a
 * mismatch shows up as readable text. Exact error texts are compared in a few places, so rewording
 * those messages means changing the tests too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/crypto/aes_gcm.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/x25519.h"

namespace quorvane::crypto {
namespace {

using ::testing::HasSubstr;

// Turns each pair of digits into a byte, so 64 digits give a 32-byte key. An odd digit at the end
// is ignored.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kEdSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kEdSeed; together they also form the 64-byte private key that
// Bytes() must return.
constexpr std::string_view kEdPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature of the empty message. Ed25519 draws no random number when signing, so the result
// can be compared byte for byte.
constexpr std::string_view kEdSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

TEST(Ed25519Test, MatchesRfc8032) {
  auto seed = FromHex(kEdSeed);
  // FromSeed takes a span whose size is part of its type, so the vector has to be given that fixed
  // size explicitly; it must really hold 32 bytes.
  auto key = Ed25519PrivateKey::FromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(HexLower(key->PublicKey().bytes), kEdPublic);
  EXPECT_EQ(HexLower(key->Bytes()), std::string(kEdSeed) + std::string(kEdPublic));
  // An empty message is valid input for both signing and verifying.
  auto sig = SignEd25519(*key, {});
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(HexLower(*sig), kEdSignature);
  EXPECT_TRUE(VerifyEd25519Signature(key->PublicKey().bytes, {}, *sig));
}

TEST(Ed25519Test, FromBytesKeepsOnlyMatchingHalves) {
  auto key = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  std::vector<std::uint8_t> bytes(key->Bytes().begin(), key->Bytes().end());
  auto same = Ed25519PrivateKey::FromBytes(bytes);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *key);

  // The last byte lies in the public half, so the seed is still good and only the comparison of
  // the halves can refuse the key.
  bytes.back() ^= 1;
  auto mismatched = Ed25519PrivateKey::FromBytes(bytes);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_THAT(mismatched.error().Text(), HasSubstr("does not belong to its seed"));
  // The public half is still wrong here, but the length is checked first, so the error speaks of
  // 63 bytes.
  bytes.pop_back();
  EXPECT_THAT(Ed25519PrivateKey::FromBytes(bytes).error().Text(), "Ed25519 private key is 63 bytes, want 64");
}

TEST(Ed25519Test, VerifyRefusesWhatIsNotValid) {
  auto key = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::vector<std::uint8_t> msg = {'m', 's', 'g'};
  auto sig = SignEd25519(*key, msg);
  ASSERT_TRUE(sig.has_value());
  const auto pub = key->PublicKey().bytes;
  EXPECT_TRUE(VerifyEd25519Signature(pub, msg, *sig));

  auto bad_sig = *sig;
  // Byte 10 lies in the first half of the signature, the encoded point R. The cases below change
  // one thing each: the message, the key length, the signature length and the key.
  bad_sig[10] ^= 0x40;
  EXPECT_FALSE(VerifyEd25519Signature(pub, msg, bad_sig));
  EXPECT_FALSE(VerifyEd25519Signature(pub, std::vector<std::uint8_t>{'m', 's', 'h'}, *sig));
  EXPECT_FALSE(VerifyEd25519Signature(std::span(pub).first(31), msg, *sig));
  EXPECT_FALSE(VerifyEd25519Signature(pub, msg, std::span(*sig).first(63)));
  // A well-formed key of the right size that did not make the signature must be refused as well.
  auto other = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(VerifyEd25519Signature(other->PublicKey().bytes, msg, *sig));
}

// ToPKey and FromPKey must undo each other, with the seed as what passes between them.
TEST(Ed25519Test, PKeyRoundTrip) {
  auto key = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  auto pkey = key->ToPKey();
  ASSERT_TRUE(pkey.has_value());
  auto back = Ed25519PrivateKey::FromPKey(pkey->get());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *key);
  // The handle holds a private key, and the public key can be read from it directly.
  auto pub = Ed25519PublicKey::FromPKey(pkey->get());
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, key->PublicKey());
  // An X25519 key is also 32 bytes long, so it has to be refused by its type, not by its size.
  auto x = X25519PrivateKey::Generate();
  ASSERT_TRUE(x.has_value());
  EXPECT_FALSE(Ed25519PrivateKey::FromPKey(x->ToPKey()->get()).has_value());
}

// RFC 7748, section 6.1.
TEST(X25519Test, MatchesRfc7748) {
  auto alice = X25519PrivateKey::FromBytes(FromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519PrivateKey::FromBytes(FromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice.has_value() && bob.has_value());
  EXPECT_EQ(HexLower(alice->PublicKey().bytes), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexLower(bob->PublicKey().bytes), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = X25519(*alice, bob->PublicKey());
  auto ba = X25519(*bob, alice->PublicKey());
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(HexLower(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519Test, RefusesPeersOfSmallOrder) {
  auto key = X25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  X25519PublicKey zero;
  X25519PublicKey one;
  // X25519 reads its numbers with the lowest byte first, so setting byte 0 gives the coordinate 1,
  // a point of small order.
  one.bytes[0] = 1;
  for (const auto& peer : {zero, one}) {
    EXPECT_FALSE(X25519(*key, peer).has_value());
  }
  EXPECT_EQ(X25519PrivateKey::FromBytes(std::vector<std::uint8_t>(31)).error().Text(),
            "X25519 private key is 31 bytes, want 32");
}

// Takes the characters alone, without a terminating zero, which would change the derived key.
std::vector<std::uint8_t> AsBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Both ends are included, so Bytes(0x00, 0x0c) gives 13 bytes. The counter is wider than a byte on
// purpose: with last at 0xff, an 8-bit one would wrap to 0 and the loop would not end.
std::vector<std::uint8_t> Bytes(unsigned first, unsigned last) {
  std::vector<std::uint8_t> out;
  for (unsigned b = first; b <= last; ++b) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// RFC 5869, appendix A, the three SHA-256 cases: the third has an empty salt (which stands for 32 zero bytes)
// and empty info. The empty input keys were computed with an independent HMAC-SHA-256.
TEST(HkdfTest, MatchesRfc5869) {
  const std::vector<std::uint8_t> none;
  // The lengths exercise the expand step, which makes 32 bytes at a time: 42 takes two blocks and
  // cuts the second to 10, while 82 takes three and cuts the last to 18.
  const struct {
    std::string_view name;
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    std::string_view okm;
  } kCases[] = {
      {"A.1 basic", std::vector<std::uint8_t>(22, 0x0b), Bytes(0x00, 0x0c), Bytes(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 longer inputs and output", Bytes(0x00, 0x4f), Bytes(0x60, 0xaf), Bytes(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 empty salt and info", std::vector<std::uint8_t>(22, 0x0b), none, none, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"empty input key", none, Bytes(0x00, 0x0c), AsBytes("Quorvane-X25519-AES256GCM-v1"), 32,
       "bae93e0de5743488d58424609429c0d08e12951ff02a5517dafeb786a6f7504a"},
      {"everything empty", none, none, none, 32, "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    EXPECT_EQ(HexLower(*okm), c.okm);
  }
  // 255 blocks of 32 bytes, 8160 in all, are the most HKDF can give, because its block counter is
  // a single byte. One more must be refused, not cut short.
  EXPECT_FALSE(HkdfSha256({}, {}, {}, 255 * 32 + 1).has_value());
  EXPECT_FALSE(HkdfSha256({}, {}, {}, 0).has_value());
}

TEST(AesGcmTest, MatchesKnownAnswersAndRefusesChanges) {
  auto gcm = Aes256Gcm::Create(std::vector<std::uint8_t>(32));
  ASSERT_TRUE(gcm.has_value()) << gcm.error().Text();
  // One nonce for several messages is acceptable here just because known answers need fixed input;
  // with real data, a nonce must not repeat under the same key.
  const std::array<std::uint8_t, 12> nonce{};
  const struct {
    std::vector<std::uint8_t> plain;
    std::string_view sealed;
  } kCases[] = {
      {{}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::vector<std::uint8_t>(16), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sealed);
    auto sealed = gcm->Seal(nonce, c.plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(HexLower(*sealed), c.sealed);
    auto opened = gcm->Open(nonce, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, c.plain);
    // Covers ciphertext and tag alike: the empty message has 16 tag bytes to change, the 16-byte
    // one has 32 bytes in total.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      auto changed = *sealed;
      changed[i] ^= 0x01;
      auto refused = gcm->Open(nonce, changed);
      ASSERT_FALSE(refused.has_value());
      // Looks for the typed detail instead of the text, since Decrypt relies on that type to
      // recognise a failed tag.
      EXPECT_NE(errors::Find<AuthenticationFailed>(refused.error()), nullptr);
    }
  }
  // Associated data is covered by the tag but is not part of the sealed bytes, so opening needs
  // the same data again and fails without it.
  const std::vector<std::uint8_t> aad = {'a'};
  auto with_aad = gcm->Seal(nonce, std::vector<std::uint8_t>{1, 2, 3}, aad);
  ASSERT_TRUE(with_aad.has_value());
  EXPECT_TRUE(gcm->Open(nonce, *with_aad, aad).has_value());
  EXPECT_FALSE(gcm->Open(nonce, *with_aad).has_value());
  // 15 bytes cannot even hold the 16-byte tag, so this must be refused as too short to open.
  EXPECT_FALSE(gcm->Open(nonce, std::vector<std::uint8_t>(15)).has_value());
  EXPECT_EQ(Aes256Gcm::Create(std::vector<std::uint8_t>(16)).error().Text(), "AES-256 key is 16 bytes, want 32");
}

TEST(RandomBytesTest, FillsFreshBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  // Two draws of 32 random bytes being equal has a chance of 1 in 2^256, so a failure here means
  // the buffers were not filled with fresh bytes.
  EXPECT_NE(a, b);
  // Asking for no bytes is a success, not an error.
  EXPECT_TRUE(RandomBytes({}).has_value());
}

}  // namespace
}  // namespace quorvane::crypto
