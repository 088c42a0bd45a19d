/*
 * Checks how Ed25519 and ML-DSA-44 public keys are found in a DID document by the fragment of a
 * verification method's id. The helpers build documents from key bytes encoded as multibase text,
 * with a current list and a separate key history. The two lookups differ on purpose in these
 * cases: the Ed25519 one settles on the first method with the fragment and reports what is wrong
 * with it, while the ML-DSA-44 one passes over methods that do not qualify and ends in "not
 * found". ExtractMLDSA44PublicKeyFromVM judges a single method and gives the reason.
 */
#include "internal/crypto/did_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/multibase/multibase.h"
#include "test/testing.h"

namespace quorvane::crypto {
namespace {


constexpr std::string_view kDid = "did:web:example.com";

// The id joins the DID and the fragment, so "active" becomes "did:web:example.com#active"; the
// lookups are given the fragment alone.
didcore::VerificationMethod Method(std::string_view fragment, std::string_view type, std::string multibase) {
  return {.id = std::string(kDid) + "#" + std::string(fragment),
          .type = std::string(type),
          .controller = std::string(kDid),
          .public_key_multibase = std::move(multibase),
          .created = "",
          .deactivated = ""};
}

// Methods passed as history go to key_history, apart from the current ones, so a test can show
// that a lookup leaves them out.
didcore::DIDDocument Document(std::vector<didcore::VerificationMethod> current,
                              std::vector<didcore::VerificationMethod> history = {}) {
  didcore::DIDDocument doc;
  doc.id = std::string(kDid);
  doc.verification_method = std::move(current);
  doc.key_history = std::move(history);
  return doc;
}

std::string EdText(const std::vector<std::uint8_t>& key) { return multibase::EncodeKey(multibase::Kind::kEd25519, key); }
std::string PqText(const std::vector<std::uint8_t>& key) { return multibase::EncodeKey(multibase::Kind::kMLDSA44, key); }

TEST(ExtractEd25519PublicKeyTest, FirstMethodWithTheFragmentWhateverItsType) {
  const auto a = test::Pattern(32);
  // One flipped bit makes b a different key of the same size, so the bytes returned tell which
  // method was chosen.
  auto b = a;
  b[0] ^= 1;
  // "active-encrypt" comes first so that a match on the start of the fragment would give b. Of the
  // two "active" methods the Multikey one stands before the Ed25519 one, so preferring the type
  // over the order would give b as well.
  auto doc = Document({Method("active-encrypt", didcore::kTypeX25519, EdText(b)),
                       Method("active", didcore::kTypeMultikey, EdText(a)),
                       Method("active", didcore::kTypeEd25519, EdText(b))});
  auto key = ExtractEd25519PublicKey(doc, "active");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_TRUE(std::ranges::equal(key->bytes, a));
}

TEST(ExtractEd25519PublicKeyTest, Failures) {
  const auto a = test::Pattern(32);
  // "empty" and "bad" are found but unusable, so each must give its own error rather than "not
  // found".
  auto doc = Document({Method("empty", didcore::kTypeEd25519, ""), Method("bad", didcore::kTypeEd25519, "m123")},
                      {Method("old", didcore::kTypeEd25519, EdText(a))});
  const struct {
    std::string_view id, want;
  } kCases[] = {
      {"old", "Ed25519 key 'old' not found in DID document"},  // only in the key history
      {"missing", "Ed25519 key 'missing' not found in DID document"},
      {"empty", "verification method has no publicKeyMultibase"},
      {"bad", "failed to decode multibase key: unsupported multibase prefix \"m\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto got = ExtractEd25519PublicKey(doc, c.id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // An empty fragment in a document without methods must end in an error too.
  EXPECT_FALSE(ExtractEd25519PublicKey(didcore::DIDDocument{}, "").has_value());
}

TEST(ExtractMLDSA44PublicKeyTest, PassesOverMethodsThatDoNotQualify) {
  const auto pq = test::Pattern(1312);
  // The first method holds a good key under the wrong type, the second has the right type but text
  // that does not decode. Neither may end the search before the third.
  auto doc = Document({Method("active-pq", didcore::kTypeEd25519, PqText(pq)),
                       Method("active-pq", didcore::kTypeMultikey, "zbroken"),
                       Method("active-pq", didcore::kTypeMultikey, PqText(pq))});
  auto key = ExtractMLDSA44PublicKey(doc, "active-pq");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(*key, pq);
}

TEST(ExtractMLDSA44PublicKeyTest, WrongTypeIsNotFoundNotAMultikeyError) {
  const auto pq = test::Pattern(1312);
  auto doc = Document({Method("active-pq", didcore::kTypeEd25519, PqText(pq))},
                      {Method("old-pq", didcore::kTypeMultikey, PqText(pq))});
  // Three ways to miss: the method has the wrong type, it stands only in the key history, or no
  // method has the fragment.
  for (std::string_view fragment : {"active-pq", "old-pq", "active"}) {
    SCOPED_TRACE(fragment);
    auto got = ExtractMLDSA44PublicKey(doc, fragment);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "ML-DSA-44 key '" + std::string(fragment) + "' not found in DID document");
  }
}

TEST(ExtractMLDSA44PublicKeyFromVMTest, SaysWhyAMethodDoesNotServe) {
  auto not_multikey = ExtractMLDSA44PublicKeyFromVM(Method("k", didcore::kTypeEd25519, PqText(test::Pattern(1312))));
  ASSERT_FALSE(not_multikey.has_value());
  EXPECT_EQ(not_multikey.error().Text(), "verification method 'did:web:example.com#k' is not a Multikey");
  // Here the type is right and the text decodes, but to a key of another kind, so the error names
  // the kind found.
  auto bad = ExtractMLDSA44PublicKeyFromVM(Method("k", didcore::kTypeMultikey, EdText(test::Pattern(32))));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "failed to decode ML-DSA-44 multibase key: not an ML-DSA-44 key: the text holds an "
                                "Ed25519 key");
}

}  // namespace
}  // namespace quorvane::crypto
