/*
 * Tests the key text in both directions and the search for the active method. The written form is
 * compared with a literal prefix and with a separate OpenSSL encoding, and the reader is then run
 * on what the writer produced. The search cases state the expected key in multibase and take it
 * through PubKeyDERHex, so they rely on the writer tests for the exact text.
 */
#include "internal/dns/key_text.h"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/multibase/multibase.h"
#include "platform/dns/rdata.h"

namespace quorvane::dns {
namespace {

using ::testing::HasSubstr;

std::vector<std::uint8_t> RawKey(std::uint8_t seed) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The steps of 7 keep the bytes distinct, and the seeds used here stay within a byte: seed 7
    // ends at 7 + 7 * 31 = 224.
    key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  }
  return key;
}

// OpenSSLSPKIHex encodes the key straight through OpenSSL, as a second opinion.
std::string OpenSSLSPKIHex(const std::vector<std::uint8_t>& raw) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is released with
  // OPENSSL_free once the bytes are copied.
  const int n = i2d_PUBKEY(pkey, &der);
  std::vector<std::uint8_t> bytes(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return dnsclient::UpperHex(bytes);
}

TEST(PubKeyDERHexTest, RFC8410FormIn88UpperCaseDigits) {
  const auto raw = RawKey(1);
  auto hex = PubKeyDERHex(raw);
  ASSERT_TRUE(hex.has_value()) << hex.error().Text();
  EXPECT_EQ(hex->size(), 88u);
  // The literal pins the exact prefix; the comparison after it would also notice a mistake in that
  // literal.
  EXPECT_EQ(*hex, "302A300506032B6570032100" + dnsclient::UpperHex(raw));
  EXPECT_EQ(*hex, OpenSSLSPKIHex(raw));
}

TEST(PubKeyDERHexTest, WrongSizeFails) {
  // Both neighbours of 32 are here to catch a bound that is off by one, along with the empty key
  // and one of double length.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> raw(size, 1);
    auto hex = PubKeyDERHex(raw);
    ASSERT_FALSE(hex.has_value());
    EXPECT_THAT(hex.error().Text(), testing::StartsWith("failed to marshal public key: "));
  }
}

// A record's key text read back: the key, in either case of its digits; nothing from text of another size,
// another prefix or no hex.
TEST(KeyOfDERHexTest, ReadsBackWhatPubKeyDERHexWrites) {
  const auto raw = RawKey(7);
  auto hex = PubKeyDERHex(raw);
  ASSERT_TRUE(hex.has_value()) << hex.error().Text();
  std::string lower = *hex;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string& text : {*hex, lower}) {
    auto key = KeyOfDERHex(text);
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_TRUE(std::equal(key->bytes.begin(), key->bytes.end(), raw.begin(), raw.end()));
  }
  // Changes one digit and keeps the length, so it is the prefix comparison that has to refuse it.
  std::string other_prefix = *hex;
  other_prefix[0] = '4';
  std::string not_hex = *hex;
  // Length and prefix are right and 'G' is the first letter past the hex digits, so the loop runs
  // to its very last digit before it refuses.
  not_hex.back() = 'G';
  // Dropping two digits leaves 86 and adding two makes 90, one byte to either side of the 88 that
  // are accepted.
  for (const std::string& text : {std::string(), hex->substr(2), *hex + "00", other_prefix, not_hex}) {
    EXPECT_FALSE(KeyOfDERHex(text).has_value()) << text;
  }
}

TEST(ActiveKeyDERHexTest, FirstActiveEd25519Method) {
  const std::string did = "did:web:example.test";
  // These strings must stay alive for the whole test, because the MethodView entries in the table
  // only point into them.
  const std::string first = multibase::EncodeKey(multibase::Kind::kEd25519, RawKey(1));
  const std::string second = multibase::EncodeKey(multibase::Kind::kEd25519, RawKey(2));
  const std::string id = did + "#active";
  // Contains "#active" without ending in it, so a search for the fragment anywhere in the id would
  // pick the wrong key.
  const std::string encrypt_id = did + "#active-encrypt";
  const std::string other_id = did + "#sales";
  const struct {
    std::string_view name;
    std::vector<MethodView> methods;
    // Multibase text and not hex; it is decoded and encoded again before the comparison at the
    // end.
    std::string_view want_key;  // empty: no key
    std::string_view want_error;
  } kCases[] = {
      {"the active key", {{id, kEd25519MethodType, first}}, first, ""},
      {"the first of two", {{id, kEd25519MethodType, first}, {id, kEd25519MethodType, second}}, first, ""},
      {"after other keys",
       {{other_id, kEd25519MethodType, second}, {encrypt_id, "X25519KeyAgreementKey2020", second},
        {id, kEd25519MethodType, first}},
       first, ""},
      {"a Multikey #active is not looked at",
       {{id, "Multikey", first}},
       "",
       "no #active Ed25519 key found in DID document"},
      {"no methods", {}, "", "no #active Ed25519 key found in DID document"},
      {"a key that does not decode",
       {{id, kEd25519MethodType, "z111"}},
       "",
       "failed to decode active key multibase: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ActiveKeyDERHex(c.methods);
    if (c.want_key.empty()) {
      ASSERT_FALSE(got.has_value());
      // Compared as a prefix because the decoding error has its cause appended.
      EXPECT_THAT(got.error().Text(), testing::StartsWith(std::string(c.want_error)));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto raw = multibase::DecodeKey(multibase::Kind::kEd25519, c.want_key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*got, *PubKeyDERHex(*raw));
  }
}

}  // namespace
}  // namespace quorvane::dns
