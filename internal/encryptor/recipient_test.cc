/*
 * Follows a recipient from the text a user types to the X25519 key a file is sealed for.
 * ResolveRecipient turns the text into a DID, ListEncryptionKeys and InferKeyLabel turn a DID
 * document into labelled keys, SelectKey picks one of them and DecodeRecipientKey reads its
 * multibase text. The steps are tested apart, on documents and key lists built by hand. Many
 * checks compare whole error texts and the whole menu, so a change of wording has to be made here
 * too.
 */
#include "internal/encryptor/recipient.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/x25519.h"
#include "internal/multibase/multibase.h"

namespace quorvane::encryptor {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// An address becomes a did:web of what follows its first "@", so "a@b@c" gives "did:web:b@c". A
// DID loses everything from its first "#" on. Case and trailing blanks pass through unchanged.
TEST(ResolveRecipientTest, DIDsAndAddresses) {
  const struct {
    std::string_view in, did, email;
  } kCases[] = {
      {"did:web:example.com", "did:web:example.com", ""},
      {"did:web:example.com#k", "did:web:example.com", ""},
      {"did:web:example.com:user:ada#a#b", "did:web:example.com:user:ada", ""},
      {"ada@example.com", "did:web:example.com", "ada@example.com"},
      {"ada@Example.COM ", "did:web:Example.COM ", "ada@Example.COM "},  // as typed
      {"a@b@c", "did:web:b@c", "a@b@c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ResolveRecipient(c.in);
    // ASSERT rather than EXPECT: the lines below read the value, which is there only on success.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->did, c.did);
    EXPECT_EQ(got->email, c.email);
  }
}

// The "did:" prefix is matched with regard to case, so "DID:WEB:example.com" counts as neither
// form. "ada@" does have an "@" and so gets the address error rather than the format error.
TEST(ResolveRecipientTest, RefusesOtherForms) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"example.com",
       "invalid recipient format: \"example.com\"\n"
       "  Expected: email (alice@example.com) or DID (did:web:example.com)"},
      {"DID:WEB:example.com",
       "invalid recipient format: \"DID:WEB:example.com\"\n"
       "  Expected: email (alice@example.com) or DID (did:web:example.com)"},
      {"ada@", "invalid email address: \"ada@\""},
  };
  for (const auto& c : kCases) {
    auto got = ResolveRecipient(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
    // The refusal starts in ResolveRecipient itself and wraps no lower error, unlike the decoding
    // failure further down.
    EXPECT_EQ(got.error().Cause(), nullptr);
  }
}

// The result follows keyAgreement, not verificationMethod, and a method that keyAgreement doesn't
// name ("unlisted-encrypt") is left out. References match as a full DID URL, as "#fragment" or as
// a bare name.
TEST(ListEncryptionKeysTest, FollowsKeyAgreementOrderAndNeedsAKey) {
  didcore::DIDDocument doc;
  doc.id = "did:web:example.com";
  // The order differs from the keyAgreement list below, so a result in this order would fail. Two
  // methods share the id "0a1b2c3d-encrypt" with different values, and both are kept.
  doc.verification_method = std::vector<didcore::VerificationMethod>{
      {.id = "did:web:example.com#active", .type = "Ed25519VerificationKey2020", .public_key_multibase = "zSign"},
      {.id = "did:web:example.com#active-encrypt", .public_key_multibase = "zA"},
      {.id = "did:web:example.com#0a1b2c3d-encrypt", .public_key_multibase = "zB"},
      {.id = "did:web:example.com#0a1b2c3d-encrypt", .public_key_multibase = "zB2"},
      {.id = "did:web:example.com#empty-encrypt"},
      {.id = "did:web:example.com#unlisted-encrypt", .public_key_multibase = "zC"},
      {.id = "sales-encrypt", .public_key_multibase = "zD"},
  };
  // The four references give 2 + 1 + 0 + 1 = 4 keys: the first finds two methods, and
  // "empty-encrypt" is dropped because it has no multibase text.
  doc.key_agreement = std::vector<std::string>{"did:web:example.com#0a1b2c3d-encrypt", "#active-encrypt",
                                               "did:web:example.com#empty-encrypt", "sales-encrypt"};
  EXPECT_THAT(ListEncryptionKeys(doc),
              ElementsAre(RecipientKey{"0a1b2c3d-encrypt", "multibase", "zB", "(personal — UUID)"},
                          RecipientKey{"0a1b2c3d-encrypt", "multibase", "zB2", "(personal — UUID)"},
                          RecipientKey{"active-encrypt", "multibase", "zA", "(org key)"},
                          RecipientKey{"sales-encrypt", "multibase", "zD", "(dept or personal)"}));
  EXPECT_TRUE(ListEncryptionKeys(didcore::DIDDocument{}).empty());
}

// A key named over and over, in keyAgreement and in verificationMethod, is listed once: what the document's
// author repeats is not multiplied out.
TEST(ListEncryptionKeysTest, EachKeyIsListedOnceHoweverOftenItIsNamed) {
  didcore::DIDDocument doc;
  doc.id = "did:web:example.com";
  std::vector<didcore::VerificationMethod> methods;
  std::vector<std::string> refs;
  // Pairing each reference with each method would give 3000 x 3000 = 9,000,000 entries; one is
  // expected.
  for (int i = 0; i < 3000; ++i) {
    methods.push_back({.id = "did:web:example.com#active-encrypt", .public_key_multibase = "zA"});
    // The two spellings alternate, so dropping equal reference strings would still leave two
    // entries for one key.
    refs.push_back(i % 2 == 0 ? "#active-encrypt" : "did:web:example.com#active-encrypt");
  }
  // Here the method's id has the "#" and the reference lacks it, and they still match. Coming
  // after the repeats, this key also shows that the listing doesn't stop at a duplicate.
  methods.push_back({.id = "#sales-encrypt", .public_key_multibase = "zS"});
  refs.push_back("sales-encrypt");
  doc.verification_method = std::move(methods);
  doc.key_agreement = std::move(refs);
  EXPECT_THAT(ListEncryptionKeys(doc), ElementsAre(RecipientKey{"active-encrypt", "multibase", "zA", "(org key)"},
                                                   RecipientKey{"sales-encrypt", "multibase", "zS",
                                                                "(dept or personal)"}));
}

// The personal label needs exactly eight lowercase hex digits before "-encrypt"; capitals or a
// ninth digit give the general label. Only one "-encrypt" is disregarded, so
// "active-encrypt-encrypt" isn't taken for the org key.
TEST(InferKeyLabelTest, Labels) {
  EXPECT_EQ(InferKeyLabel("active-encrypt"), "(org key)");
  EXPECT_EQ(InferKeyLabel("active"), "(org key)");
  EXPECT_EQ(InferKeyLabel("0a1b2c3d-encrypt"), "(personal — UUID)");
  EXPECT_EQ(InferKeyLabel("0A1B2C3D-encrypt"), "(dept or personal)");
  EXPECT_EQ(InferKeyLabel("0a1b2c3d9-encrypt"), "(dept or personal)");
  EXPECT_EQ(InferKeyLabel("active-encrypt-encrypt"), "(dept or personal)");
  EXPECT_EQ(InferKeyLabel("sales"), "(dept or personal)");
}

// Runs SelectKey against string streams in place of a terminal, so a test can supply the answer
// and read the menu. The streams are members because Options holds only pointers to them.
class SelectKeyTest : public ::testing::Test {
 protected:
  errors::Result<RecipientKey> Select(const std::vector<RecipientKey>& keys, std::string_view key_id,
                                      std::string_view recipient, std::string answer = "") {
    in_.str(std::move(answer));
    // Empties the output of an earlier call, so out_ holds just what this call printed.
    out_.str("");
    return SelectKey(keys, key_id, recipient, Options{.out = &out_, .in = &in_});
  }
  std::istringstream in_;
  std::ostringstream out_;
  // "legacy" has no "-encrypt" suffix on purpose: it tells apart how a key id and a DID fragment
  // are looked up.
  const std::vector<RecipientKey> keys_ = {
      {"active-encrypt", "multibase", "zA", "(org key)"},
      {"legacy", "multibase", "zL", "(dept or personal)"},
      {"k-encrypt", "multibase", "zK", "(dept or personal)"},
  };
};

// A key id matches as written or with "-encrypt" added: "legacy" finds "legacy", and "k" finds
// "k-encrypt". A fragment that already ends in "-encrypt" doesn't get the suffix twice.
TEST_F(SelectKeyTest, KeyIdFragmentOrOnlyKey) {
  const struct {
    std::string_view key_id, recipient, want;
  } kCases[] = {
      {"active", "did:web:x", "active-encrypt"},
      {"active-encrypt", "did:web:x", "active-encrypt"},
      {"legacy", "did:web:x", "legacy"},
      {"k", "did:web:x#active", "k-encrypt"},  // the key id wins over the fragment
      {"", "did:web:x#k", "k-encrypt"},
      {"", "did:web:x#k-encrypt", "k-encrypt"},
      {"", "did:web:x#active", "active-encrypt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.key_id << " " << c.recipient);
    auto got = Select(keys_, c.key_id, c.recipient);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->key_id, c.want);
    EXPECT_EQ(out_.str(), "");  // no menu
  }
  // With neither key id nor fragment, a single key is taken without asking.
  auto only = Select({keys_[1]}, "", "did:web:x");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->key_id, "legacy");
  EXPECT_EQ(out_.str(), "");
}

// A key id is reported as typed, a fragment with its suffix. So "#legacy" looks for
// "legacy-encrypt" and fails although "legacy" exists. With several "#", the text after the last
// one counts: "did:web:x#a#nope" looks for "nope-encrypt".
TEST_F(SelectKeyTest, UnknownKeys) {
  const struct {
    std::string_view key_id, recipient, want;
  } kCases[] = {
      {"nope", "did:web:x", "key 'nope' not found in DID document"},
      {"", "did:web:x#legacy", "key 'legacy-encrypt' not found in DID document"},
      {"", "did:web:x#a#nope", "key 'nope-encrypt' not found in DID document"},
  };
  for (const auto& c : kCases) {
    auto got = Select(keys_, c.key_id, c.recipient);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(SelectKeyTest, MenuAsksForANumber) {
  // Two of the three keys are enough to bring up the menu, and they make the valid range 1-2.
  const std::vector<RecipientKey> two(keys_.begin(), keys_.begin() + 2);
  auto got = Select(two, "", "ada@x", "2\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->key_id, "legacy");
  // The ids are padded so that the labels line up, and the prompt ends without a line feed so that
  // the answer is typed on the same line.
  EXPECT_EQ(out_.str(),
            "  Available encryption keys:\n"
            "    [1] #active-encrypt           (org key)\n"
            "    [2] #legacy                   (dept or personal)\n"
            "  Select recipient key (1-2): ");
  // The menu counts from 1, so with two keys 0 lies just below the range and 3 just above it.
  for (std::string answer : {"3\n", "0\n", "-1\n", "b\n", "", "99999999999999999999\n"}) {
    SCOPED_TRACE(answer);
    auto bad = Select(two, "", "ada@x", answer);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "invalid key selection");
  }
}

TEST(DecodeRecipientKeyTest, ReadsMultibaseX25519) {
  auto key = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::string text = multibase::EncodeKey(multibase::Kind::kX25519, key->PublicKey().bytes);
  auto got = DecodeRecipientKey({.key_id = "k", .key_value = text});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, key->PublicKey());

  // Message is the outer text alone; the decoder's own reason is kept behind Cause.
  auto bad = DecodeRecipientKey({.key_id = "k", .key_value = "not multibase"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "failed to decode recipient public key");
  EXPECT_NE(bad.error().Cause(), nullptr);
}

// What is wrong with a recipient's key is said in words: its size as published (not as another reading
// of the text makes it), and a key of small order as such rather than as the provider's error.
TEST(DecodeRecipientKeyTest, SaysWhatIsWrongWithTheKey) {
  // EncodeKey doesn't check the length, which lets the cases below publish keys of 31 and 33
  // bytes.
  auto encode = [](std::vector<std::uint8_t> key) { return multibase::EncodeKey(multibase::Kind::kX25519, key); };
  std::vector<std::uint8_t> order_eight(32, 0);  // a point of order 8 (RFC 7748 section 7 lists it)
  const std::uint8_t kOrderEight[] = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                                      0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                                      0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  std::copy(std::begin(kOrderEight), std::end(kOrderEight), order_eight.begin());
  std::vector<std::uint8_t> one(32, 0);
  // X25519 reads its coordinates little-endian, so a 1 in the first byte is the coordinate u = 1.
  one[0] = 1;
  const std::string kSmallOrder =
      "invalid X25519 public key: the recipient's key is of small order (all zeros or another weak point): "
      "what is sealed for it could be read by anyone";
  // X25519 private scalars are multiples of 8, so a point whose order divides 8 gives an all-zero
  // shared secret whatever the ephemeral key is. Such keys have the right length and have to be
  // refused by value.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } kCases[] = {
      {"31 bytes", encode(std::vector<std::uint8_t>(31, 7)),
       "failed to decode recipient public key: X25519 key is 31 bytes; expected 32"},
      {"33 bytes", encode(std::vector<std::uint8_t>(33, 7)),
       "failed to decode recipient public key: X25519 key is 33 bytes; expected 32"},
      {"all zeros", encode(std::vector<std::uint8_t>(32, 0)), kSmallOrder},
      {"the point of order one", encode(one), kSmallOrder},
      {"a point of order eight", encode(order_eight), kSmallOrder},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRecipientKey({.key_id = "k", .key_value = c.text});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quorvane::encryptor
