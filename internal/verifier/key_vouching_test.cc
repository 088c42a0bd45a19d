// What DNS says of the key that signed: a record of that very key, or the DID document's own sidecar under a
// key a record names, over a scripted DNS server and documents handed over as bytes.
#include "internal/verifier/key_vouching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/didcore/keys.h"
#include "internal/dns/key_text.h"
#include "internal/multibase/multibase.h"
#include "internal/verifier/test_support.h"
#include "test/dns_double.h"

namespace quorvane::verifier {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kOwner = "_did.signer.example. 300 IN TLSA 3 1 0 ";

std::string Hex(const crypto::Ed25519PublicKey& key) {
  auto hex = dns::PubKeyDERHex(key.bytes);
  EXPECT_TRUE(hex.has_value());
  return hex ? *hex : "";
}

// WithKey adds a current Ed25519 key of `signer`'s DID under `fragment`, asserted for signing.
void WithKey(testing::Signer& signer, std::string_view fragment, const crypto::Ed25519PrivateKey& key) {
  didcore::VerificationMethod vm;
  vm.id = signer.did + "#" + std::string(fragment);
  vm.type = std::string(didcore::kTypeEd25519);
  vm.controller = signer.did;
  vm.public_key_multibase = multibase::EncodeKey(multibase::Kind::kEd25519, key.PublicKey().bytes);
  signer.doc.verification_method->push_back(vm);
  signer.doc.assertion_method = std::vector<std::string>{signer.did + "#active", vm.id};
}

crypto::Ed25519PrivateKey NewKey() {
  auto key = crypto::Ed25519PrivateKey::Generate();
  EXPECT_TRUE(key.has_value());
  return *key;
}

// Published is the document's bytes and a sidecar over `covered` (the document's own bytes when empty) signed
// by `key` (the signer's current key when null).
PublishedDocument Published(const testing::Signer& signer, const crypto::Ed25519PrivateKey* key = nullptr,
                            std::string covered = "") {
  const std::string bytes = didcore::MarshalDIDDocument(signer.doc, true);
  if (covered.empty()) {
    covered = bytes;
  }
  return {bytes, vrfy::Marshal(testing::Sign(signer, covered, {.key = key}))};
}

class CorroborateSigningKeyTest : public ::testing::Test {
 protected:
  // Judge judges a signature made now with `key` as `key_id` of `signer`'s current keys.
  KeyCorroboration Judge(const testing::Signer& signer, std::string_view key_id, const crypto::Ed25519PublicKey& key,
                         const std::optional<PublishedDocument>& published) {
    return Judge(signer, {.key_id = key_id, .key = key, .time = "2026-03-01T10:00:00Z"}, published);
  }
  KeyCorroboration Judge(const testing::Signer& signer, const SignedBy& signed_by,
                         const std::optional<PublishedDocument>& published) {
    FetchPublished fetch = [&]() -> errors::Result<PublishedDocument> {
      ++fetched_;
      if (!published) {
        return errors::Fail("the host answered HTTP 404 for https://signer.example/.well-known/did.json.vrfy");
      }
      return *published;
    };
    return CorroborateSigningKey("signer.example", signer.doc, signed_by, fetch,
                                 dns::Options{.resolver = server_.Address(), .timeout = 2s});
  }

  test::DnsDouble server_;
  int fetched_ = 0;
};

// A record of the key that signed vouches at once, current or retired; a retired key in DNS does not vouch
// for what the current key signs.
TEST_F(CorroborateSigningKeyTest, ARecordOfTheKeyThatSigned) {
  testing::Signer signer = testing::NewSigner("did:web:signer.example");
  std::optional<crypto::Ed25519PrivateKey> old;
  testing::Rotate(signer, "2025-01-01T00:00:00Z", &old);
  const crypto::Ed25519PublicKey old_key = old->PublicKey();
  const crypto::Ed25519PublicKey new_key = signer.key.PublicKey();
  const std::string k = std::string(kOwner);
  const struct {
    std::string_view name;
    std::vector<std::string> records;
    const crypto::Ed25519PublicKey* signed_with;
    std::string_view state;
    bool names_retired;
  } kCases[] = {
      {"the retired key, for what it signed", {k + Hex(old_key)}, &old_key, "pass", false},
      {"the retired key, for what the current key signed", {k + Hex(old_key)}, &new_key, "fail", true},
      {"the current key", {k + Hex(new_key)}, &new_key, "pass", false},
      {"the current key, for what the retired key signed", {k + Hex(new_key)}, &old_key, "fail", false},
      {"both keys during the rollover", {k + Hex(old_key), k + Hex(new_key)}, &new_key, "pass", false},
      {"a digest says nothing", {"_did.signer.example. 300 IN TLSA 3 1 1 " + std::string(64, 'A')}, &new_key,
       "absent", false},
      {"no records", {}, &new_key, "absent", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.SetReply({.records = c.records});
    const std::size_t asked = server_.Queries().size();
    // No sidecar is published: only the records speak.
    const bool old_signed = c.signed_with == &old_key;
    const KeyCorroboration got =
        Judge(signer, {.key_id = "active", .key = *c.signed_with, .from_history = old_signed,
                       .time = old_signed ? "2024-06-01T00:00:00Z" : "2026-03-01T10:00:00Z"},
              std::nullopt);
    EXPECT_EQ(dns::State(got.state), c.state);
    EXPECT_FALSE(got.through_sidecar);
    EXPECT_EQ(got.names_retired_key, c.names_retired);
    EXPECT_EQ(got.retired_on, c.names_retired ? "2025-01-01T00:00:00Z" : "");
    EXPECT_EQ(server_.Queries().size(), asked + 1);  // one question
    if (c.state == "fail") {
      EXPECT_EQ(got.sidecar_problem,
                "the host answered HTTP 404 for https://signer.example/.well-known/did.json.vrfy");
    }
  }

  server_.SetReply({.behaviour = test::DnsDouble::Behaviour::kSilent});
  const KeyCorroboration silent =
      CorroborateSigningKey("signer.example", signer.doc, {.key_id = "active", .key = new_key}, nullptr,
                            dns::Options{.resolver = server_.Address(), .timeout = 200ms});
  EXPECT_EQ(dns::State(silent.state), "unknown");
  ASSERT_TRUE(silent.error.has_value());
  EXPECT_THAT(silent.error->Text(), StartsWith("DNS TLSA query failed"));
}

// Keys DNS does not name are vouched for by the document's sidecar under a key it does name, and by nothing
// else: not a sidecar over other bytes, under another key, or of a document without the key.
TEST_F(CorroborateSigningKeyTest, TheDocumentsSidecarUnderAKeyDNSNames) {
  testing::Signer org = testing::NewSigner("did:web:signer.example");
  server_.SetReply({.records = {std::string(kOwner) + Hex(org.key.PublicKey())}});
  const std::string genuine_bytes = didcore::MarshalDIDDocument(org.doc, true);
  const crypto::Ed25519PrivateKey hr = NewKey();
  const crypto::Ed25519PrivateKey attacker = NewKey();

  testing::Signer with_hr = org;
  WithKey(with_hr, "hr", hr);
  testing::Signer taken = org;
  WithKey(taken, "k2", attacker);
  testing::Signer other_did = with_hr;
  other_did.doc.id = "did:web:elsewhere.example";
  const std::string other_did_bytes = didcore::MarshalDIDDocument(other_did.doc, true);

  const struct {
    std::string_view name;
    const testing::Signer* doc;
    std::string_view key_id;
    const crypto::Ed25519PrivateKey* key;
    std::optional<PublishedDocument> published;
    std::string_view state;
    std::string problem;
  } kCases[] = {
      {"a department key in a document the DNS key signed", &with_hr, "hr", &hr, Published(with_hr), "pass", ""},
      {"a department key, no sidecar", &with_hr, "hr", &hr, std::nullopt, "fail",
       "the host answered HTTP 404 for https://signer.example/.well-known/did.json.vrfy"},
      {"an added key beside the genuine sidecar", &taken, "k2", &attacker,
       PublishedDocument{didcore::MarshalDIDDocument(taken.doc, true),
                         vrfy::Marshal(testing::Sign(org, genuine_bytes))},
       "fail", "the one published was made over other bytes than the DID document served"},
      {"an added key, the sidecar signed with it", &taken, "k2", &attacker, Published(taken, &attacker), "fail",
       "the one published is not signed under a key DNS names"},
      {"an added key, the genuine document and sidecar replayed", &taken, "k2", &attacker, Published(org), "fail",
       "the document it covers does not give the key that signed for that signing time"},
      {"the key under another fragment", &with_hr, "sales", &hr, Published(with_hr), "fail",
       "the document it covers does not give the key that signed for that signing time"},
      {"another DID's document", &with_hr, "hr", &hr, PublishedDocument{other_did_bytes, vrfy::Marshal(testing::Sign(org, other_did_bytes))},
       "fail", "the document it covers is not this DID's"},
      {"no sidecar at all", &with_hr, "hr", &hr, PublishedDocument{genuine_bytes, "not json"}, "fail",
       "the one published is no sidecar: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const KeyCorroboration got = Judge(*c.doc, c.key_id, c.key->PublicKey(), c.published);
    EXPECT_EQ(dns::State(got.state), c.state);
    EXPECT_EQ(got.through_sidecar, c.state == "pass");
    EXPECT_THAT(got.sidecar_problem, StartsWith(c.problem));
    if (c.state == "fail") {
      EXPECT_EQ(got.named_keys, std::vector<std::string>{"#active"});
      EXPECT_FALSE(got.names_retired_key);
    }
  }

  // A retired key counts through the sidecar only as the vouched document has it: the document served to the
  // verifier may not make it current, or let it live longer.
  testing::Signer rotated = org;
  std::optional<crypto::Ed25519PrivateKey> old;
  testing::Rotate(rotated, "2025-01-01T00:00:00Z", &old);
  server_.SetReply({.records = {std::string(kOwner) + Hex(rotated.key.PublicKey())}});
  const PublishedDocument vouched = Published(rotated);
  const SignedBy before{.key_id = "active", .key = old->PublicKey(), .from_history = true,
                        .time = "2024-06-01T00:00:00Z"};
  EXPECT_EQ(dns::State(Judge(rotated, before, vouched).state), "pass");
  SignedBy after = before;
  after.time = "2025-06-01T00:00:00Z";  // the served document let the retired key live on
  EXPECT_EQ(Judge(rotated, after, vouched).sidecar_problem,
            "the document it covers does not give the key that signed for that signing time");
  SignedBy current = before;
  current.from_history = false;  // the served document made the retired key current again
  EXPECT_EQ(Judge(rotated, current, vouched).sidecar_problem,
            "the document it covers does not give the key that signed for that signing time");
  server_.SetReply({.records = {std::string(kOwner) + Hex(org.key.PublicKey())}});

  // A key present but not asserted for signing in the vouched document is not vouched for as a signer.
  testing::Signer unasserted = with_hr;
  unasserted.doc.assertion_method = std::vector<std::string>{org.did + "#active"};
  EXPECT_EQ(Judge(with_hr, "hr", hr.PublicKey(), Published(unasserted)).sidecar_problem,
            "the document it covers does not give the key that signed for that signing time");

  // The sidecar is asked for only when no record names the key that signed.
  fetched_ = 0;
  EXPECT_EQ(dns::State(Judge(with_hr, "active", org.key.PublicKey(), Published(with_hr)).state), "pass");
  EXPECT_EQ(fetched_, 0);
}

// A key the document does not hold is named by its key text, and a record that holds no Ed25519 key as such;
// a long list is cut.
TEST_F(CorroborateSigningKeyTest, KeysDNSNamesThatTheDocumentDoesNotHold) {
  testing::Signer signer = testing::NewSigner("did:web:signer.example");
  const crypto::Ed25519PrivateKey stranger = NewKey();
  const std::string k = std::string(kOwner);
  server_.SetReply({.records = {k + Hex(stranger.PublicKey()), k + "00FF", k + Hex(NewKey().PublicKey()),
                                k + Hex(NewKey().PublicKey()), k + Hex(NewKey().PublicKey())}});
  const KeyCorroboration got = Judge(signer, "active", signer.key.PublicKey(), std::nullopt);
  EXPECT_EQ(dns::State(got.state), "fail");
  ASSERT_EQ(got.named_keys.size(), 4u);
  EXPECT_EQ(got.named_keys[0], "the key " + multibase::EncodeKey(multibase::Kind::kEd25519, stranger.PublicKey().bytes) +
                                   ", which the DID document does not hold");
  EXPECT_EQ(got.named_keys[1], "a record that holds no Ed25519 key");
  EXPECT_EQ(got.named_keys[3], "2 more");
}

}  // namespace
}  // namespace quorvane::verifier
