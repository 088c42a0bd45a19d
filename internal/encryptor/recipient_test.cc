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
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->did, c.did);
    EXPECT_EQ(got->email, c.email);
  }
}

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
    EXPECT_EQ(got.error().Cause(), nullptr);
  }
}

TEST(ListEncryptionKeysTest, FollowsKeyAgreementOrderAndNeedsAKey) {
  didcore::DIDDocument doc;
  doc.id = "did:web:example.com";
  doc.verification_method = std::vector<didcore::VerificationMethod>{
      {.id = "did:web:example.com#active", .type = "Ed25519VerificationKey2020", .public_key_multibase = "zSign"},
      {.id = "did:web:example.com#active-encrypt", .public_key_multibase = "zA"},
      {.id = "did:web:example.com#0a1b2c3d-encrypt", .public_key_multibase = "zB"},
      {.id = "did:web:example.com#0a1b2c3d-encrypt", .public_key_multibase = "zB2"},
      {.id = "did:web:example.com#empty-encrypt"},
      {.id = "did:web:example.com#unlisted-encrypt", .public_key_multibase = "zC"},
      {.id = "sales-encrypt", .public_key_multibase = "zD"},
  };
  doc.key_agreement = std::vector<std::string>{"did:web:example.com#0a1b2c3d-encrypt", "#active-encrypt",
                                               "did:web:example.com#empty-encrypt", "sales-encrypt"};
  EXPECT_THAT(ListEncryptionKeys(doc),
              ElementsAre(RecipientKey{"0a1b2c3d-encrypt", "multibase", "zB", "(personal — UUID)"},
                          RecipientKey{"0a1b2c3d-encrypt", "multibase", "zB2", "(personal — UUID)"},
                          RecipientKey{"active-encrypt", "multibase", "zA", "(org key)"},
                          RecipientKey{"sales-encrypt", "multibase", "zD", "(dept or personal)"}));
  EXPECT_TRUE(ListEncryptionKeys(didcore::DIDDocument{}).empty());
}

TEST(InferKeyLabelTest, Labels) {
  EXPECT_EQ(InferKeyLabel("active-encrypt"), "(org key)");
  EXPECT_EQ(InferKeyLabel("active"), "(org key)");
  EXPECT_EQ(InferKeyLabel("0a1b2c3d-encrypt"), "(personal — UUID)");
  EXPECT_EQ(InferKeyLabel("0A1B2C3D-encrypt"), "(dept or personal)");
  EXPECT_EQ(InferKeyLabel("0a1b2c3d9-encrypt"), "(dept or personal)");
  EXPECT_EQ(InferKeyLabel("active-encrypt-encrypt"), "(dept or personal)");
  EXPECT_EQ(InferKeyLabel("sales"), "(dept or personal)");
}

class SelectKeyTest : public ::testing::Test {
 protected:
  errors::Result<RecipientKey> Select(const std::vector<RecipientKey>& keys, std::string_view key_id,
                                      std::string_view recipient, std::string answer = "") {
    in_.str(std::move(answer));
    out_.str("");
    return SelectKey(keys, key_id, recipient, Options{.out = &out_, .in = &in_});
  }
  std::istringstream in_;
  std::ostringstream out_;
  const std::vector<RecipientKey> keys_ = {
      {"active-encrypt", "multibase", "zA", "(org key)"},
      {"legacy", "multibase", "zL", "(dept or personal)"},
      {"k-encrypt", "multibase", "zK", "(dept or personal)"},
  };
};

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
  auto only = Select({keys_[1]}, "", "did:web:x");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->key_id, "legacy");
  EXPECT_EQ(out_.str(), "");
}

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
  const std::vector<RecipientKey> two(keys_.begin(), keys_.begin() + 2);
  auto got = Select(two, "", "ada@x", "2\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->key_id, "legacy");
  EXPECT_EQ(out_.str(),
            "  Available encryption keys:\n"
            "    [1] #active-encrypt           (org key)\n"
            "    [2] #legacy                   (dept or personal)\n"
            "  Select recipient key (1-2): ");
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

  auto bad = DecodeRecipientKey({.key_id = "k", .key_value = "not multibase"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "failed to decode recipient public key");
  EXPECT_NE(bad.error().Cause(), nullptr);
}

}  // namespace
}  // namespace quorvane::encryptor
