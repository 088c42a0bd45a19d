/*
 * Takes the key functions through the life of a document: building it, adding key sets, retiring
 * them, finding a key by time and rewriting old key texts. Documents mostly start from Options,
 * which passes repeatable keys from Ed, X and PQ to BuildDIDDocument; the lookup tests use
 * Rotated, where the key text is a plain word that names the entry. Ids are compared in order
 * through Fragments and Ref, so the order of methods and references is held fixed too. Fixed times
 * keep exact comparisons independent of the clock.
 */
#include "internal/didcore/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/multibase/multibase.h"
#include "platform/text/base64.h"
#include "platform/text/time.h"
#include "test/testing.h"

namespace quorvane::didcore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kDID = "did:web:example.com";
constexpr std::string_view kCreated = "2025-01-01T00:00:00Z";

std::string Key(multibase::Kind kind, std::size_t seed) {
  // Asks for `seed` bytes more than a key needs and keeps the last ones. For a 32-byte key, seed 1
  // makes 33 bytes and drops the first, so the key is the same pattern shifted by one. The named
  // variable keeps the bytes alive while the span is read.
  auto bytes = test::Pattern(multibase::KeySize(kind) + seed);
  return multibase::EncodeKey(kind, std::span(bytes).last(multibase::KeySize(kind)));
}
std::string Ed(std::size_t seed = 0) { return Key(multibase::Kind::kEd25519, seed); }
std::string X(std::size_t seed = 0) { return Key(multibase::Kind::kX25519, seed); }
std::string PQ(std::size_t seed = 0) { return Key(multibase::Kind::kMLDSA44, seed); }

// Joins the DID and the id by hand and not through the code under test, so a change in how
// references are written is noticed.
std::string Ref(std::string_view id) { return std::string(kDID) + "#" + std::string(id); }

std::vector<std::string> Fragments(std::span<const VerificationMethod> methods) {
  std::vector<std::string> out;
  for (const auto& vm : methods) {
    out.emplace_back(FragmentFromID(vm.id));
  }
  return out;
}

// The signing and encryption ids stay unset, so the tests see their defaults, "active" and
// "active-encrypt". The PQ id has no default and is set together with its key.
DIDDocumentOptions Options(bool with_pq) {
  DIDDocumentOptions o{.did = std::string(kDID), .public_key_multibase = Ed(), .encrypt_key_multibase = X()};
  o.created = std::string(kCreated);
  if (with_pq) {
    o.pq_key_multibase = PQ();
    o.pq_key_id = "active-pq";
  }
  return o;
}

TEST(BuildDIDDocumentTest, FreshDocumentShapes) {
  auto plain = BuildDIDDocument(Options(false));
  EXPECT_THAT(Items(plain.context), ElementsAre(kContextDIDv1, kContextEd25519, kContextX25519));
  EXPECT_THAT(Fragments(Items(plain.verification_method)), ElementsAre("active", "active-encrypt"));
  EXPECT_THAT(Items(plain.authentication), ElementsAre(Ref("active")));
  // Both lists must name the same signing keys; the next check shows that the encryption key is
  // kept apart from them.
  EXPECT_EQ(plain.assertion_method, plain.authentication);
  EXPECT_THAT(Items(plain.key_agreement), ElementsAre(Ref("active-encrypt")));
  EXPECT_TRUE(plain.service.empty());
  EXPECT_FALSE(plain.dns_sec_anchor.has_value());
  EXPECT_TRUE(plain.key_history.empty());
  const VerificationMethod& sign = plain.verification_method->at(0);
  EXPECT_EQ(sign.type, kTypeEd25519);
  EXPECT_EQ(sign.controller, kDID);
  EXPECT_EQ(sign.created, kCreated);
  EXPECT_EQ(sign.deactivated, "");
  EXPECT_EQ(plain.verification_method->at(1).type, kTypeX25519);
  // With no trust registry the service member is left out, not written as [] or null.
  EXPECT_EQ(MarshalDIDDocument(plain, false).find("service"), std::string::npos);

  auto pq = BuildDIDDocument(Options(true));
  EXPECT_THAT(Items(pq.context), ElementsAre(kContextDIDv1, kContextEd25519, kContextX25519, kContextMultikey));
  // The PQ method stands between the other two. Later tests and the list of ids in the refusal of
  // AppendKeys count on this order.
  EXPECT_THAT(Fragments(Items(pq.verification_method)), ElementsAre("active", "active-pq", "active-encrypt"));
  EXPECT_EQ(pq.verification_method->at(1).type, kTypeMultikey);
  EXPECT_THAT(Items(pq.authentication), ElementsAre(Ref("active"), Ref("active-pq")));
  EXPECT_THAT(Items(pq.assertion_method), ElementsAre(Ref("active"), Ref("active-pq")));
  EXPECT_THAT(Items(pq.key_agreement), ElementsAre(Ref("active-encrypt")));
}

TEST(BuildDIDDocumentTest, DefaultsServiceAndAnchor) {
  // The controller differs from the DID to show that a given one is not replaced by the default.
  // The creation time is left out, so it comes from the clock.
  DIDDocumentOptions o{.did = "did:web:h:public:sales", .public_key_multibase = Ed(), .encrypt_key_multibase = X(),
                       .key_id = "sales", .encrypt_key_id = "sales-encrypt", .controller = "did:web:h",
                       .trust_registry_endpoint = "did:web:registry.example"};
  o.dns_sec_anchor = DNSSecAnchor{.key_tag = 1, .algorithm = 13, .digest_type = 2, .digest = "ab"};
  // Read before the build, so the created time cannot be earlier. Both are whole seconds, so the
  // comparison also holds when they fall within the same second.
  auto before = text::Time::Now().Unix();
  auto doc = BuildDIDDocument(o);
  const auto& vm = doc.verification_method->at(0);
  EXPECT_EQ(vm.id, "did:web:h:public:sales#sales");
  EXPECT_EQ(vm.controller, "did:web:h");
  auto created = text::ParseRFC3339(vm.created);
  ASSERT_TRUE(created.has_value()) << vm.created;
  EXPECT_TRUE(vm.created.ends_with("Z")) << vm.created;
  // "2025-01-01T00:00:00Z" has 20 characters; a fraction of a second or a numeric offset would
  // make the text longer.
  EXPECT_EQ(vm.created.size(), 20u) << "whole seconds";
  EXPECT_GE(created->Unix(), before);
  ASSERT_EQ(doc.service.size(), 1u);
  EXPECT_EQ(doc.service[0].id, "did:web:h:public:sales#trustregistry");
  EXPECT_EQ(doc.service[0].type, "TrustRegistry");
  EXPECT_EQ(doc.service[0].service_endpoint, "did:web:registry.example");
  // The API URL was not given, so the service is written without that member; the next step sets
  // it.
  EXPECT_THAT(MarshalDIDDocument(doc, false), ::testing::Not(HasSubstr("apiUrl")));
  EXPECT_EQ(doc.dns_sec_anchor, o.dns_sec_anchor);

  o.trust_registry_api_url = "https://registry.example/api";
  EXPECT_EQ(BuildDIDDocument(o).service[0].api_url, "https://registry.example/api");
  // Building the same options again gives the same document (nothing shared with a previous call).
  o.created = std::string(kCreated);
  // The creation time was fixed just above because two builds that read the clock could fall in
  // different seconds and differ.
  EXPECT_EQ(BuildDIDDocument(o), BuildDIDDocument(o));
}

TEST(AppendKeysTest, RefusesEveryTakenKeyID) {
  auto doc = BuildDIDDocument(Options(true));  // active, active-pq, active-encrypt
  // The first three rows each take one id that is in use and leave the rest free, so a check that
  // skipped one of them would fail its row. The last two clash within the set: with the PQ id
  // equal to the signing id the order checked is new, new, new-encrypt, and the second is caught.
  const struct {
    std::string_view name, key, encrypt, pq_id;
    bool with_pq;
    std::string_view want;
  } kCases[] = {
      {"signing id taken", "active", "new-encrypt", "", false, "key ID 'active' already exists"},
      {"encryption id taken", "new", "active-encrypt", "", false, "key ID 'active-encrypt' already exists"},
      {"PQ id taken", "new", "new-encrypt", "active-pq", true, "key ID 'active-pq' already exists"},
      {"one id twice in the set", "new", "new", "", false, "key ID 'new' is given twice in one key set"},
      {"PQ id equal to the signing id", "new", "new-encrypt", "new", true, "is given twice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = AppendKeys(doc, {.public_key_multibase = Ed(1),
                                .encrypt_key_multibase = X(1),
                                .key_id = std::string(c.key),
                                .encrypt_key_id = std::string(c.encrypt),
                                .pq_key_multibase = c.with_pq ? PQ(1) : "",
                                .pq_key_id = std::string(c.pq_id),
                                .created = std::string(kCreated)});
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    // The refusal is made by AppendKeys itself and wraps no other error.
    EXPECT_EQ(got.error().Cause(), nullptr);
  }
  // Compares the whole message once, including its line breaks and the existing ids in the order
  // of the methods. The id "x" is free, so the signing id is the only clash.
  auto taken = AppendKeys(doc, {.public_key_multibase = Ed(1), .encrypt_key_multibase = X(1), .key_id = "active",
                           .encrypt_key_id = "x", .created = std::string(kCreated)});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Text(),
            "key ID 'active' already exists in the DID document.\nExisting IDs: active, active-pq, active-encrypt\n"
            "Please choose a different key ID.");
}

TEST(AppendKeysTest, AddsAKeySetAndLeavesTheInputAlone) {
  auto doc = BuildDIDDocument(Options(false));
  // Both ids have to leave the current methods first, or AppendKeys would refuse them.
  auto retired = MoveKeysToHistory(doc, {"#active", "#active-encrypt"}, "2025-06-01T00:00:00Z");
  ASSERT_TRUE(retired.has_value());
  // A separate copy to compare with afterwards; it shows that AppendKeys does not write to its
  // input.
  const DIDDocument before = *retired;

  // The ids live on in the history only, so they may be used again.
  auto got = AppendKeys(*retired, {.public_key_multibase = Ed(1), .encrypt_key_multibase = X(1), .key_id = "active",
                         .encrypt_key_id = "active-encrypt", .pq_key_multibase = PQ(1), .pq_key_id = "active-pq",
                         .created = "2025-06-01T00:00:00Z"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*retired, before);
  EXPECT_THAT(Fragments(Items(got->verification_method)), ElementsAre("active", "active-pq", "active-encrypt"));
  EXPECT_THAT(Items(got->authentication), ElementsAre(Ref("active"), Ref("active-pq")));
  EXPECT_THAT(Items(got->assertion_method), ElementsAre(Ref("active"), Ref("active-pq")));
  EXPECT_THAT(Items(got->key_agreement), ElementsAre(Ref("active-encrypt")));
  // The document was built without a PQ key, so the Multikey context is new and stands at the end.
  EXPECT_EQ(Items(got->context).back(), kContextMultikey);
  // Old and new keys now share the same ids. The history must come through unchanged, since its
  // times are what tells them apart.
  EXPECT_EQ(got->key_history, before.key_history);
  for (const auto& vm : Items(got->verification_method)) {
    // No controller was given, so the document's own id is used.
    EXPECT_EQ(vm.controller, kDID);
    EXPECT_EQ(vm.created, "2025-06-01T00:00:00Z");
  }

  // A second PQ key set adds no second Multikey context; an explicit controller is used.
  auto again = AppendKeys(*got, {.public_key_multibase = Ed(2), .encrypt_key_multibase = X(2), .key_id = "sales",
                           .encrypt_key_id = "sales-encrypt", .pq_key_multibase = PQ(2), .pq_key_id = "sales-pq",
                           .controller = "did:web:boss"});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(std::ranges::count(Items(again->context), kContextMultikey), 1);
  // The last method is the encryption key, which is added after the other two, so this shows that
  // the controller reaches the end of the set.
  EXPECT_EQ(again->verification_method->back().controller, "did:web:boss");
  // No creation time was passed for this set, so the clock supplies it and only its presence can
  // be checked.
  EXPECT_FALSE(again->verification_method->back().created.empty());
  EXPECT_THAT(Items(again->authentication),
              ElementsAre(Ref("active"), Ref("active-pq"), Ref("sales"), Ref("sales-pq")));
}

TEST(AppendKeysTest, MakesListsThatWereNeverSet) {
  // Each list here is still unset, so AppendKeys has to make those it adds to before it can write
  // into them.
  DIDDocument bare;
  bare.id = std::string(kDID);
  auto got = AppendKeys(bare, {.public_key_multibase = Ed(), .encrypt_key_multibase = X(), .key_id = "k",
                         .encrypt_key_id = "k-encrypt", .created = std::string(kCreated)});
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Items(got->authentication), ElementsAre(Ref("k")));
  EXPECT_THAT(Items(got->key_agreement), ElementsAre(Ref("k-encrypt")));
  EXPECT_FALSE(got->context.has_value()) << "no PQ key, so no context is added";
}

TEST(MoveKeysToHistoryTest, RetiresTheSetAndKeepsOtherReferences) {
  auto doc = BuildDIDDocument(Options(true));
  // "inactive" ends with "active" but not with "#active", so it would be lost if references were
  // matched without the hash. It has no method behind it, which does not matter, as references are
  // filtered as text.
  doc.authentication->push_back(Ref("inactive"));
  // An entry that is already in the history shows that newly retired keys go behind it.
  doc.key_history.push_back({.id = Ref("older"), .type = std::string(kTypeEd25519),
                             .deactivated = "2024-01-01T00:00:00Z"});
  const DIDDocument before = doc;

  // "#nothing" matches no method and must be ignored without an error.
  auto got = MoveKeysToHistory(doc, {"#active", "#active-encrypt", "#active-pq", "#nothing"}, "2025-03-01T10:00:00Z");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(doc, before);
  // The list must still be set once its last method has left, so that it is written as [] and not
  // as null.
  ASSERT_TRUE(got->verification_method.has_value());
  EXPECT_TRUE(got->verification_method->empty());
  EXPECT_THAT(Fragments(got->key_history), ElementsAre("older", "active", "active-pq", "active-encrypt"));
  // Starts at 1 because entry 0 is the older one, which keeps its own time.
  for (std::size_t i = 1; i < got->key_history.size(); ++i) {
    EXPECT_EQ(got->key_history[i].deactivated, "2025-03-01T10:00:00Z");
  }
  EXPECT_THAT(Items(got->authentication), ElementsAre(Ref("inactive")));
  ASSERT_TRUE(got->assertion_method.has_value());
  EXPECT_TRUE(got->assertion_method->empty());
  // Looks for both members together, so this also checks that they are neighbours and that emptied
  // lists are written as [].
  EXPECT_THAT(MarshalDIDDocument(*got, false), HasSubstr(R"("assertionMethod":[],"keyAgreement":[])"));
}

TEST(MoveKeysToHistoryTest, MatchesWholeFragmentsOnly) {
  auto doc = BuildDIDDocument(Options(false));  // active, active-encrypt
  // "#active" is also the beginning of "#active-encrypt", so a match by prefix would retire both
  // keys.
  auto got = MoveKeysToHistory(doc, {"#active"}, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Fragments(Items(got->verification_method)), ElementsAre("active-encrypt"));
  EXPECT_THAT(Items(got->key_agreement), ElementsAre(Ref("active-encrypt")));
  ASSERT_EQ(got->key_history.size(), 1u);
  EXPECT_TRUE(text::ParseRFC3339(got->key_history[0].deactivated).has_value());

  auto none = MoveKeysToHistory(doc, {"active"}, "");  // without "#" nothing matches
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->verification_method, doc.verification_method);
  EXPECT_TRUE(none->key_history.empty());
}

// A key "active" rotated twice: valid from 2023 to 2024, then from 2024 to 2025, the current one since 2025.
DIDDocument Rotated() {
  DIDDocument doc;
  doc.id = std::string(kDID);
  // Gives each entry the same id at first, so only the times and the key text tell the entries
  // apart.
  auto vm = [](std::string created, std::string deactivated, std::string key) {
    return VerificationMethod{.id = Ref("active"), .type = std::string(kTypeEd25519),
                              .controller = std::string(kDID), .public_key_multibase = std::move(key),
                              .created = std::move(created), .deactivated = std::move(deactivated)};
  };
  doc.verification_method = std::vector{vm("2025-01-01T00:00:00Z", "", "current")};
  doc.key_history = {vm("2023-01-01T00:00:00Z", "2024-01-01T00:00:00Z", "first"),
                     vm("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", "second"),
                     vm("", "2022-06-01T00:00:00Z", "undated"),
                     vm("2020-01-01T00:00:00Z", "not a time", "broken")};
  // The last two entries get another id so that they cannot answer for "active". The undated one
  // counts from 2000 to June 2022 and would otherwise be found by the row that asks for a time
  // before every key.
  doc.key_history[2].id = Ref("legacy");
  doc.key_history[3].id = Ref("legacy");
  return doc;
}

TEST(FindKeyForTimestampTest, ChoosesTheKeyValidAtTheTime) {
  const DIDDocument doc = Rotated();
  // Rows sit on both sides of each window edge. 2023-06-01T00:00:00+02:00 is 2023-05-31T22:00:00Z,
  // inside the first window, and shows that offsets are taken into account. For "legacy" in 2023
  // the undated entry has already ended and the broken one has no readable end, so nothing is
  // found.
  const struct {
    std::string_view name, key_id, time, want;  // want: the key text, "" for none
  } kCases[] = {
      {"after the current key was made", "active", "2025-05-05T12:00:00Z", "current"},
      {"the instant the current key was made", "active", "2025-01-01T00:00:00Z", "current"},
      {"with a fraction of a second", "active", "2024-12-31T23:59:59.999999Z", "second"},
      {"inside the first window", "active", "2023-06-01T00:00:00+02:00", "first"},
      {"window end is exclusive", "active", "2024-01-01T00:00:00Z", "second"},
      {"window start is inclusive", "active", "2023-01-01T00:00:00Z", "first"},
      {"before every key", "active", "2022-01-01T00:00:00Z", ""},
      {"unparsable time gives the current key", "active", "yesterday", "current"},
      {"unknown id", "other", "2025-05-05T12:00:00Z", ""},
      {"undated history entry covers back to 2000", "legacy", "2000-01-01T00:00:00Z", "undated"},
      {"undated entry does not cover before 2000", "legacy", "1999-12-31T23:59:59Z", ""},
      {"undated entry ends exclusive", "legacy", "2022-06-01T00:00:00Z", ""},
      {"unparsable deactivated is skipped", "legacy", "2023-01-01T00:00:00Z", ""},
      {"unparsable time and no current key", "legacy", "yesterday", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = FindKeyForTimestamp(doc, c.key_id, c.time);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when `got` holds
      // a value, so reading it there is valid.
      EXPECT_FALSE(got.has_value()) << got->public_key_multibase;
    } else {
      ASSERT_TRUE(got.has_value());
      // The ids are equal, so the key text is what shows which entry was chosen.
      EXPECT_EQ(got->public_key_multibase, c.want);
    }
  }
}

TEST(FindKeyForTimestampTest, CurrentKeyWithoutUsableCreatedIsAlwaysTheAnswer) {
  DIDDocument doc = Rotated();
  for (std::string_view created : {"", "garbage"}) {
    SCOPED_TRACE(created);
    doc.verification_method->at(0).created = std::string(created);
    // This time lies inside the window of "first" in the history. The current key is still
    // returned, because without a readable created time nothing rules it out and the history is
    // not reached.
    auto got = FindKeyForTimestamp(doc, "active", "2023-06-01T00:00:00Z");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->public_key_multibase, "current");
  }
}

TEST(NormalizeKeyEncodingsTest, RewritesLegacyTextsOnly) {
  auto doc = BuildDIDDocument(Options(true));
  DIDDocument standard = doc;
  // These keys come from EncodeKey and are in the standard form already, so nothing is counted or
  // changed.
  EXPECT_EQ(NormalizeKeyEncodings(&standard), 0);
  EXPECT_EQ(standard, doc);
  EXPECT_EQ(NormalizeKeyEncodings(nullptr), 0);

  // The raw key bytes are needed to write the same keys again below in forms that EncodeKey does
  // not give.
  auto raw_ed = multibase::DecodeKey(multibase::Kind::kEd25519, Ed());
  auto raw_x = multibase::DecodeKey(multibase::Kind::kX25519, X());
  ASSERT_TRUE(raw_ed && raw_x);
  DIDDocument legacy = doc;
  // Refers to the vector and not to one of its elements, so it stays valid through the additions
  // below and shows the rewritten texts after the call.
  auto& methods = *legacy.verification_method;
  methods[0].public_key_multibase = "u" + text::Base64Encode(*raw_ed, text::Base64::kRawUrl);  // bare key, base64url
  methods[2].public_key_multibase = "z" + text::Base64Encode(*raw_x, text::Base64::kRawUrl);   // "z" + base64url of a bare key
  methods[2].type = std::string(kTypeMultikey);                             // Multikey, told apart by "-encrypt"
  methods.push_back({.id = Ref("junk"), .type = std::string(kTypeEd25519), .public_key_multibase = "not a key"});
  // This text would decode as Ed25519, but the type is not one the code knows, so it has to stay
  // as it is.
  methods.push_back({.id = Ref("other"), .type = "JsonWebKey2020", .public_key_multibase = "u" +
                                                                            text::Base64Encode(*raw_ed, text::Base64::kRawUrl)});
  // Copied before the rewrite, so the history holds an old text as well and must be visited too.
  legacy.key_history.push_back(methods[0]);

  // The three are the signing key, the encryption key and the copy in the history. The PQ key is
  // standard already, "junk" does not decode and "other" has an unknown type.
  EXPECT_EQ(NormalizeKeyEncodings(&legacy), 3);
  EXPECT_EQ(methods[0].public_key_multibase, Ed());
  EXPECT_EQ(methods[2].public_key_multibase, X());
  EXPECT_EQ(methods[3].public_key_multibase, "not a key");
  EXPECT_TRUE(methods[4].public_key_multibase.starts_with("u"));
  EXPECT_EQ(legacy.key_history[0].public_key_multibase, Ed());
  // The texts written by the first run are standard, so running it again finds nothing to do.
  EXPECT_EQ(NormalizeKeyEncodings(&legacy), 0);
}

}  // namespace
}  // namespace quorvane::didcore
