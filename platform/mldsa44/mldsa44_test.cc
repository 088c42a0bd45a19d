/*
 * Tests the public ML-DSA-44 calls against stored vectors, against damaged inputs and in random
 * round trips. The fixture loads the vectors once for the suite and gives each test a key pair
 * from a fixed seed with a fresh signature over message_. That signature is hedged, so its bytes
 * change from run to run and tests may rely only on its size and validity. Byte-for-byte
 * comparisons use SignDeterministic.
 */
#include "platform/mldsa44/mldsa44.h"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mldsa44/test_vectors.h"

namespace quorvane::mldsa44 {
namespace {

using ::testing::HasSubstr;
using testvectors::Bytes;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Mldsa44Test : public ::testing::Test {
 protected:
  // Loading happens once, and the tests see the vectors only through the const reference of V(),
  // so none can change them for another.
  static void SetUpTestSuite() { vectors_ = new testvectors::Vectors(testvectors::LoadVectors()); }
  static void TearDownTestSuite() {
    delete vectors_;
    vectors_ = nullptr;
  }
  static const testvectors::Vectors& V() { return *vectors_; }

  // A key pair and a valid signature over kMessage with an empty context.
  void SetUp() override {
    // The first byte is 42 and the other 31 are zero, so each test starts from the same key pair.
    const uint8_t seed[kSeedSize] = {42};
    keys_ = GenerateKey(std::span<const uint8_t, kSeedSize>(seed));
    auto sig = Sign(keys_.private_key, message_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // sig_.
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    sig_ = *sig;
  }

  KeyPair keys_;
  Bytes message_ = Text("{\"did\":\"did:web:example.com\"}");
  Bytes sig_;

 private:
  static testvectors::Vectors* vectors_;
};
testvectors::Vectors* Mldsa44Test::vectors_ = nullptr;

TEST_F(Mldsa44Test, KeyGenerationMatchesTheVectors) {
  for (const auto& v : V().keygen) {
    // This must stop the test: the fixed-size span below would read past the end of a shorter
    // seed.
    ASSERT_EQ(v.seed.size(), kSeedSize);
    KeyPair pair = GenerateKey(std::span<const uint8_t, kSeedSize>(v.seed.data(), kSeedSize));
    EXPECT_EQ(Bytes(pair.public_key.begin(), pair.public_key.end()), v.public_key);
    EXPECT_EQ(Bytes(pair.private_key.begin(), pair.private_key.end()), v.private_key);
    // The way back is checked too: the vector's private key alone must give its public key.
    auto pk = PublicKeyFromPrivate(v.private_key);
    ASSERT_TRUE(pk.has_value()) << pk.error().Text();
    EXPECT_EQ(Bytes(pk->begin(), pk->end()), v.public_key);
  }
}

TEST_F(Mldsa44Test, DeterministicSignaturesMatchTheVectors) {
  for (const auto& v : V().sign) {
    KeyPair pair = GenerateKey(std::span<const uint8_t, kSeedSize>(v.seed.data(), kSeedSize));
    // Only the deterministic form can be compared with stored bytes; Sign would give a different
    // signature each time.
    auto sig = SignDeterministic(pair.private_key, v.message);
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    EXPECT_EQ(*sig, v.signature);
    EXPECT_TRUE(Verify(pair.public_key, v.message, *sig));
  }
}

TEST_F(Mldsa44Test, VerificationMatchesTheVectors) {
  int valid = 0;
  int invalid = 0;
  for (const auto& v : V().verify) {
    SCOPED_TRACE(v.comment);
    EXPECT_EQ(Verify(v.public_key, v.message, v.signature, v.context), v.valid);
    (v.valid ? valid : invalid)++;
  }
  // Without these counts, a vector set that is empty or holds one kind only would pass unnoticed.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST_F(Mldsa44Test, HedgedSignaturesDifferAndVerify) {
  auto again = Sign(keys_.private_key, message_);
  ASSERT_TRUE(again.has_value());
  // Key and message are the same as in SetUp, so only the fresh randomness can make the two
  // signatures differ.
  EXPECT_NE(*again, sig_);
  EXPECT_EQ(sig_.size(), kSignatureSize);
  EXPECT_TRUE(Verify(keys_.public_key, message_, sig_));
  EXPECT_TRUE(Verify(keys_.public_key, message_, *again));
}

TEST_F(Mldsa44Test, RejectsWhatWasNotSigned) {
  // If the untouched inputs did not verify, each rejection below would prove nothing.
  ASSERT_TRUE(Verify(keys_.public_key, message_, sig_));
  Bytes other_message = message_;
  other_message.back() ^= 1;
  Bytes short_sig(sig_.begin(), sig_.end() - 1);
  Bytes long_sig = sig_;
  long_sig.push_back(0);
  Bytes pk(keys_.public_key.begin(), keys_.public_key.end());
  Bytes short_pk(pk.begin(), pk.end() - 1);
  Bytes long_pk = pk;
  long_pk.push_back(0);
  Bytes other_pk = pk;
  // Byte 100 lies past the 32-byte rho, in the packed t1. The key keeps its right size, so a
  // length check cannot be what rejects it.
  other_pk[100] ^= 0x10;
  const Bytes ctx = Text("quorvane");
  // One byte more than the longest context allowed, and more than the one length byte can express.
  const Bytes too_long_ctx(256, 'x');
  const struct {
    const char* name;
    Bytes pk, msg, sig, ctx;
  } kCases[] = {
      {"message changed", pk, other_message, sig_, {}},
      {"message empty", pk, {}, sig_, {}},
      {"signature one byte short", pk, message_, short_sig, {}},
      {"signature one byte long", pk, message_, long_sig, {}},
      {"signature empty", pk, message_, {}, {}},
      {"non-empty context where empty was signed", pk, message_, sig_, ctx},
      {"context over 255 bytes", pk, message_, sig_, too_long_ctx},
      {"1311-byte public key", short_pk, message_, sig_, {}},
      {"1313-byte public key", long_pk, message_, sig_, {}},
      {"empty public key", {}, message_, sig_, {}},
      {"other public key", other_pk, message_, sig_, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Verify(c.pk, c.msg, c.sig, c.ctx));
  }
}

TEST_F(Mldsa44Test, RejectsEveryKindOfFlippedBit) {
  // Bits in the challenge hash, in z, in the hint positions and in the hint counts.
  const size_t kBits[] = {0, 8 * 31 + 7, 8 * 32, 8 * 500 + 3, 8 * 2335, 8 * 2336, 8 * 2415, 8 * 2419 + 7};
  for (size_t bit : kBits) {
    SCOPED_TRACE(bit);
    Bytes sig = sig_;
    // Bit 8 * 500 + 3 = 4003 is bit 3 of byte 500, so the mask is 0x08.
    sig[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Verify(keys_.public_key, message_, sig));
  }
  // The fixed seed picks the same 200 bit positions in each run, out of 8 * 2420 = 19360, though
  // the signature they are applied to is new.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; ++i) {
    Bytes sig = sig_;
    size_t bit = rng() % (8 * sig.size());
    sig[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Verify(keys_.public_key, message_, sig)) << bit;
  }
}

TEST_F(Mldsa44Test, ContextBindsTheSignature) {
  const Bytes ctx = Text("manifest");
  auto sig = Sign(keys_.private_key, message_, ctx);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Verify(keys_.public_key, message_, *sig, ctx));
  EXPECT_FALSE(Verify(keys_.public_key, message_, *sig));
  // The context differs in the case of its last letter only, so its length byte is the same and
  // the content must decide.
  EXPECT_FALSE(Verify(keys_.public_key, message_, *sig, Text("manifesT")));
  // The longest context allowed must work both ways; SigningRejectsBadInput covers the 256 bytes
  // just above it.
  const Bytes longest(kMaxContextSize, 0xAB);
  auto sig255 = Sign(keys_.private_key, message_, longest);
  ASSERT_TRUE(sig255.has_value());
  EXPECT_TRUE(Verify(keys_.public_key, message_, *sig255, longest));
  // The empty context is the one byte pair 00 00, not "no framing": a context of one zero
  // byte is a different message.
  EXPECT_FALSE(Verify(keys_.public_key, message_, sig_, Bytes{0}));
}

TEST_F(Mldsa44Test, SigningRejectsBadInput) {
  Bytes sk(keys_.private_key.begin(), keys_.private_key.end());
  Bytes short_sk(sk.begin(), sk.end() - 1);
  Bytes long_sk = sk;
  long_sk.push_back(0);
  Bytes bad_eta = sk;
  // Byte 128 follows rho, K and tr (32 + 32 + 64 bytes). With eta = 2 a coefficient takes three
  // bits and the valid codes are 0 to 4, so the low bits 111 are out of range.
  bad_eta[128] = 0x07;  // first s1 coefficient encodes eta - 7 = -5
  const struct {
    const char* name;
    Bytes sk;
    Bytes ctx;
    std::string want;
  } kCases[] = {
      {"short key", short_sk, {}, "ML-DSA-44 private key is 2559 bytes, want 2560"},
      {"long key", long_sk, {}, "ML-DSA-44 private key is 2561 bytes, want 2560"},
      {"empty key", {}, {}, "ML-DSA-44 private key is 0 bytes, want 2560"},
      {"coefficient out of range", bad_eta, {}, "out of range"},
      {"context over 255 bytes", sk, Bytes(256, 1), "ML-DSA-44 context is 256 bytes, at most 255 allowed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both forms must refuse the same inputs with the same text, whichever randomness they use.
    for (bool deterministic : {false, true}) {
      auto sig = deterministic ? SignDeterministic(c.sk, message_, c.ctx) : Sign(c.sk, message_, c.ctx);
      ASSERT_FALSE(sig.has_value());
      EXPECT_THAT(sig.error().Text(), HasSubstr(c.want));
    }
  }
}

TEST_F(Mldsa44Test, PublicKeyFromPrivateChecksTheKey) {
  auto pk = PublicKeyFromPrivate(keys_.private_key);
  ASSERT_TRUE(pk.has_value()) << pk.error().Text();
  EXPECT_EQ(*pk, keys_.public_key);

  Bytes sk(keys_.private_key.begin(), keys_.private_key.end());
  const struct {
    const char* name;
    size_t pos;  // byte to change; the tr, s1 and t0 parts
    std::string want;
  } kCases[] = {
      {"tr changed", 64, "do not fit together"},
      {"t0 changed", 2560 - 1, "do not fit together"},
      {"s1 changed within range", 128, "do not fit together"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes bad = sk;
    // One flipped bit keeps the key at 2560 bytes, so the size check passes and the refusal has to
    // come from comparing the parts.
    bad[c.pos] ^= 0x01;
    auto got = PublicKeyFromPrivate(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
  auto short_key = PublicKeyFromPrivate(Bytes(sk.begin(), sk.end() - 1));
  ASSERT_FALSE(short_key.has_value());
  // The whole text is compared here, to show that the size check answers before any part of the
  // key is read.
  EXPECT_EQ(short_key.error().Text(), "ML-DSA-44 private key is 2559 bytes, want 2560");
}

TEST(Mldsa44RoundTripTest, ManySeedsAndMessages) {
  // The fixed seed makes a failing round repeatable, at least in its key, message and context;
  // SCOPED_TRACE names the round.
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    uint8_t seed[kSeedSize];
    for (auto& b : seed) {
      b = static_cast<uint8_t>(rng());
    }
    KeyPair pair = GenerateKey(std::span<const uint8_t, kSeedSize>(seed));
    // Every tenth message may reach 4999 bytes, the others 199, so lengths fall on both sides of a
    // 136-byte SHAKE256 block. Empty messages can occur.
    Bytes message(rng() % (i % 10 == 0 ? 5000 : 200));
    for (auto& b : message) {
      b = static_cast<uint8_t>(rng());
    }
    // Every third round draws a context length from 0 to 255 and fills it with the byte i; the
    // other rounds use none.
    Bytes ctx(i % 3 == 0 ? rng() % 256 : 0, static_cast<uint8_t>(i));
    // Even rounds are hedged and odd ones deterministic. Since contexts come every third round,
    // both forms meet both cases: round 0 is hedged with a context drawn, round 3 deterministic
    // with one, and rounds 1 and 2 go without.
    auto sig = i % 2 == 0 ? Sign(pair.private_key, message, ctx) : SignDeterministic(pair.private_key, message, ctx);
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    ASSERT_TRUE(Verify(pair.public_key, message, *sig, ctx));
    auto pk = PublicKeyFromPrivate(pair.private_key);
    ASSERT_TRUE(pk.has_value());
    ASSERT_EQ(*pk, pair.public_key);
    Bytes changed = message;
    // An added zero byte must count as a change: the message is not padded or trimmed before it is
    // signed.
    changed.push_back(0);
    ASSERT_FALSE(Verify(pair.public_key, changed, *sig, ctx));
  }
}

TEST(Mldsa44RoundTripTest, RandomKeysDiffer) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->public_key, b->public_key);
  auto sig = Sign(a->private_key, Text("x"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Verify(a->public_key, Text("x"), *sig));
  // A signature that is valid under one key must fail under another, even for the same message.
  EXPECT_FALSE(Verify(b->public_key, Text("x"), *sig));
}

}  // namespace
}  // namespace quorvane::mldsa44
