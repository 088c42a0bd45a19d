/*
 * Checks both verifiers with freshly generated keys. A good signature must pass, and then one
 * input at a time is changed, be it key, message, encoding or length, and must be refused. Since
 * the other inputs stay as they were, a refusal can be laid to that one change.
 */
#include "internal/crypto/verify.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/crypto/ed25519.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/text/base64.h"

namespace quorvane::crypto {
namespace {

TEST(VerifyEd25519Test, FalseForAnythingButAValidSignature) {
  const std::string msg = R"({"a":1})";
  // The URL-safe form only differs from the standard one when the signature holds '+' or '/',
  // so draw keys until it does; otherwise that case would pass by accident.
  std::optional<Ed25519PrivateKey> key;
  Ed25519Signature raw{};
  std::string sig;
  // About one signature in fifteen holds neither character, so the loop seldom runs more than
  // twice.
  do {
    auto drawn = Ed25519PrivateKey::Generate();
    ASSERT_TRUE(drawn.has_value());
    key.emplace(std::move(*drawn));
    auto signed_msg = SignEd25519(*key, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    ASSERT_TRUE(signed_msg.has_value());
    raw = *signed_msg;
    sig = text::Base64Encode(raw);
  } while (sig.find_first_of("+/") == std::string::npos);
  const auto pub = key->PublicKey().bytes;
  std::string flipped = msg;
  // Byte 2 is the letter 'a' (0x61); flipping its lowest bit gives 0x60, so the length stays the
  // same.
  flipped[2] ^= 0x01;

  EXPECT_TRUE(VerifyEd25519(msg, sig, pub));
  EXPECT_TRUE(VerifyEd25519(msg, sig.substr(0, 40) + "\r\n" + sig.substr(40), pub));  // line breaks ignored
  EXPECT_FALSE(VerifyEd25519(msg, text::Base64Encode(raw, text::Base64::kRawStd), pub));  // unpadded
  EXPECT_FALSE(VerifyEd25519(msg, text::Base64Encode(raw, text::Base64::kUrl), pub));
  EXPECT_FALSE(VerifyEd25519(msg, sig, std::span(pub).first(31)));
  EXPECT_FALSE(VerifyEd25519(flipped, sig, pub));
  EXPECT_FALSE(VerifyEd25519(msg, "", pub));
  // 63 bytes encode to 84 characters with no padding needed, so the base64 is well formed and only
  // the signature's length is wrong.
  EXPECT_FALSE(VerifyEd25519(msg, text::Base64Encode(std::span(raw).first(63)), pub));
}

TEST(VerifyMLDSA44Test, FalseForAnythingButAValidSignature) {
  auto pair = mldsa44::GenerateKey();
  ASSERT_TRUE(pair.has_value());
  const std::vector<std::uint8_t> msg = {'h', 'i'};
  auto raw = mldsa44::Sign(pair->private_key, msg);
  ASSERT_TRUE(raw.has_value());
  const std::string sig = text::Base64Encode(*raw);
  const std::vector<std::uint8_t> ctx = {'c'};
  auto with_context = mldsa44::Sign(pair->private_key, msg, ctx);
  ASSERT_TRUE(with_context.has_value());

  EXPECT_TRUE(VerifyMLDSA44(msg, sig, pair->public_key));
  EXPECT_FALSE(VerifyMLDSA44(msg, sig, std::span(pair->public_key).first(1311)));
  EXPECT_FALSE(VerifyMLDSA44(msg, "not base64!", pair->public_key));
  // The signature is genuine for this key and message but was made with the context "c", while the
  // verifier checks with an empty one.
  EXPECT_FALSE(VerifyMLDSA44(msg, text::Base64Encode(*with_context), pair->public_key));
  // One byte short of the 2420 that an ML-DSA-44 signature has.
  EXPECT_FALSE(VerifyMLDSA44(msg, text::Base64Encode(std::span(*raw).first(2419)), pair->public_key));
  EXPECT_FALSE(VerifyMLDSA44(std::vector<std::uint8_t>{'h', 'o'}, sig, pair->public_key));
}

}  // namespace
}  // namespace quorvane::crypto
