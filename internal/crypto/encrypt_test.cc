/*
 * Tests encryption to an X25519 key from the outside: round trips, a fixed message that pins the
 * byte layout, and the errors for input that is short, changed or meant for another key. The
 * fixture makes a new recipient key for each test, so apart from the fixed message the tests
 * compare lengths, plaintexts and error texts, not ciphertext bytes. Offsets are written as plain
 * numbers here, which makes a change to the layout show up as a failure.
 */
#include "internal/crypto/encrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/sha256.h"
#include "test/testing.h"

namespace quorvane::crypto {
namespace {

constexpr std::string_view kAuthMessage =
    "decryption authentication failed.\nPossible causes:\n"
    "  - Wrong private key -- this file may not be encrypted for this profile\n"
    "  - File is corrupt or was tampered with";

// Reads two digits at a time, so "0a0b" gives 10 and 11. Writing the bound as i + 1 keeps an empty
// string from underflowing, and a lone last digit is dropped.
std::vector<std::uint8_t> HexBytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class EncryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = X25519PrivateKey::Generate();
    ASSERT_TRUE(key.has_value());
    key_ = std::make_unique<X25519PrivateKey>(*key);
  }
  // Held by pointer because the key does not exist until SetUp has generated it.
  std::unique_ptr<X25519PrivateKey> key_;
};

TEST_F(EncryptTest, RoundTripsAnySize) {
  // The sizes 15, 16 and 17 lie around the AES block of 16 bytes, where padding would show; GCM
  // adds none, so the overhead stays at 60.
  for (std::size_t size : {0, 1, 15, 16, 17, 4096, 1 << 20}) {
    SCOPED_TRACE(size);
    auto plain = test::Pattern(size);
    auto sealed = Encrypt(plain, key_->PublicKey());
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(sealed->size(), size + 60);
    auto back = Decrypt(*sealed, *key_);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

// Made independently (Python's cryptography package) from the layout: ephemeral key of RFC 7748's Alice,
// recipient Bob, nonce 00..0b.
TEST_F(EncryptTest, OpensTheDocumentedLayout) {
  auto bob = X25519PrivateKey::FromBytes(HexBytes("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(bob.has_value());
  // The first 44 bytes are the ephemeral key and the nonce. The 31 that follow are 15 bytes of
  // ciphertext, one for each character of the expected text, and the 16-byte tag.
  auto plain = Decrypt(HexBytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a000102030405060708090a0b"
                               "bed9b2ac20ae2984b3c8b70907a71fedcde4c6fbae30659fab79f4373fef48"),
                       *bob);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello, quorvane");
}

TEST_F(EncryptTest, EmptyPlaintextIsSixtyBytesAndFiftyNineAreTooShort) {
  auto sealed = Encrypt({}, key_->PublicKey());
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), 60u);
  auto back = Decrypt(*sealed, *key_);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());

  // Taking one byte from the shortest valid message gives 59 bytes, which must be refused for its
  // length, before any cryptography.
  sealed->pop_back();
  auto short_input = Decrypt(*sealed, *key_);
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error().Text(), "encrypted data too short (59 bytes). File may be corrupt or truncated");
  EXPECT_EQ(short_input.error().Cause(), nullptr);
}

TEST_F(EncryptTest, AChangedByteAnywhereFailsAuthentication) {
  auto sealed = Encrypt(test::Pattern(40), key_->PublicKey());
  ASSERT_TRUE(sealed.has_value());
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    // The high bit matters at byte 31, the last of the ephemeral key: X25519 ignores that bit, so
    // the shared secret stays the same. The message is still refused because the key bytes are
    // also the HKDF salt.
    for (std::uint8_t flip : {0x01, 0x80}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " flip " << int{flip});
      auto changed = *sealed;
      changed[i] ^= flip;
      auto got = Decrypt(changed, *key_);
      ASSERT_FALSE(got.has_value());
      // The same text is expected for the key, nonce, ciphertext and tag positions, so the error
      // does not tell which part was changed.
      EXPECT_EQ(got.error().Text(), kAuthMessage);
      EXPECT_EQ(got.error().Cause(), nullptr);
    }
  }
}

TEST_F(EncryptTest, AnotherKeyFailsAuthentication) {
  auto other = X25519PrivateKey::Generate();
  ASSERT_TRUE(other.has_value());
  auto sealed = Encrypt(test::Pattern(100), key_->PublicKey());
  ASSERT_TRUE(sealed.has_value());
  auto got = Decrypt(*sealed, *other);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), kAuthMessage);
}

TEST_F(EncryptTest, EveryPartIsFreshEachTime) {
  const auto plain = test::Pattern(64);
  auto a = Encrypt(plain, key_->PublicKey());
  auto b = Encrypt(plain, key_->PublicKey());
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Copies n bytes starting at from, so that the three parts of the layout can be compared one by
  // one.
  auto part = [](const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                     v.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  EXPECT_NE(part(*a, 0, 32), part(*b, 0, 32));
  EXPECT_NE(part(*a, 32, 12), part(*b, 32, 12));
  // The plaintext is the same both times, so a difference here comes from the new content key and
  // nonce.
  EXPECT_NE(part(*a, 44, a->size() - 44), part(*b, 44, b->size() - 44));
}

TEST_F(EncryptTest, RefusesRecipientsAndEphemeralKeysOfSmallOrder) {
  // A point of small order would give a shared secret that does not depend on the private key, so
  // encryption must stop at the key exchange.
  auto to_zero = Encrypt(test::Pattern(8), X25519PublicKey{});
  ASSERT_FALSE(to_zero.has_value());
  EXPECT_THAT(to_zero.error().Text(), ::testing::StartsWith("ECDH key exchange failed: "));

  auto sealed = Encrypt(test::Pattern(8), key_->PublicKey());
  ASSERT_TRUE(sealed.has_value());
  // Overwrites just the ephemeral key. The expected error is that of the key exchange, not the
  // authentication text, because the exchange fails before the tag is looked at.
  std::fill(sealed->begin(), sealed->begin() + 32, 0);
  auto got = Decrypt(*sealed, *key_);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("ECDH key exchange failed: "));
}

}  // namespace
}  // namespace quorvane::crypto
