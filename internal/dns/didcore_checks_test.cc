/*
 * Checks that a DID document reaches the TLSA check as the right key, and that a document without
 * a usable key is settled with no DNS question. Compared replaces the exchange with one that
 * counts calls and returns an empty response. Both paths therefore end in "absent", and the tests
 * need the count to tell them apart.
 */
#include "internal/dns/didcore_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dns/key_text.h"
#include "internal/multibase/multibase.h"

namespace quorvane::dns {
namespace {

std::vector<std::uint8_t> RawKey(std::uint8_t seed) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Seed 1 gives the bytes 3 to 34 and seed 2 gives 6 to 37, so a key taken from the wrong
    // method cannot compare equal.
    key[i] = static_cast<std::uint8_t>(seed * 3 + i);
  }
  return key;
}

didcore::VerificationMethod Method(std::string id, std::string_view type, std::uint8_t seed) {
  return {.id = "did:web:example.test#" + id,
          .type = std::string(type),
          .controller = "did:web:example.test",
          .public_key_multibase = multibase::EncodeKey(multibase::Kind::kEd25519, RawKey(seed))};
}

// What the TLSA check was asked to compare with, seen through a stand-in exchange.
struct Compared {
  int asked = 0;
  Options options() {
    Options o;
    // Captures this object by pointer, so the Compared must outlive the options it hands out.
    o.query = [this](const dnsclient::Question&) -> errors::Result<dnsclient::Response> {
      ++asked;
      return dnsclient::Response{};
    };
    return o;
  }
};

TEST(DIDCoreChecksTest, ActiveKeyOfTheCurrentMethodsOnly) {
  didcore::DIDDocument doc;
  doc.id = "did:web:example.test";
  // Each candidate has its own seed, so the expected text names its source: 9 would mean the
  // encryption key listed first, 2 the key history.
  doc.verification_method = std::vector{Method("active-encrypt", "X25519KeyAgreementKey2020", 9),
                                        Method("active", didcore::kTypeEd25519, 1)};
  doc.key_history = {Method("active", didcore::kTypeEd25519, 2)};
  auto got = ActiveKeyDERHex(doc);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, *PubKeyDERHex(RawKey(1)));
}

TEST(DIDCoreChecksTest, DocumentWithoutActiveEd25519KeyIsAbsent) {
  didcore::DIDDocument doc;
  doc.id = "did:web:example.test";
  // The id fits but the type does not, and the fitting entry in the history must not fill the gap.
  doc.verification_method = std::vector{Method("active", didcore::kTypeMultikey, 1)};
  doc.key_history = {Method("active", didcore::kTypeEd25519, 2)};
  Compared c;
  DNSCheck got = CheckTLSARecordDetail("example.test", doc, c.options());
  EXPECT_EQ(got.State(), "absent");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "no #active Ed25519 key found in DID document");
  EXPECT_EQ(c.asked, 0);

  // A list that was never set has to behave like an empty one.
  didcore::DIDDocument never_set;  // verificationMethod null
  EXPECT_EQ(CheckTLSARecordDetail("example.test", never_set, c.options()).State(), "absent");
}

TEST(DIDCoreChecksTest, DocumentWithActiveKeyAsks) {
  didcore::DIDDocument doc;
  doc.verification_method = std::vector{Method("active", didcore::kTypeEd25519, 1)};
  Compared c;
  EXPECT_EQ(CheckTLSARecordDetail("example.test", doc, c.options()).State(), "absent");
  EXPECT_EQ(c.asked, 1);
}

}  // namespace
}  // namespace quorvane::dns
