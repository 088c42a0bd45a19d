/*
 * Holds fixed the JSON form of a DID document and the size limits of did.json. The DIDDocumentTest
 * cases compare the output of MarshalDIDDocument as exact text and give ParseDIDDocument both
 * accepted and refused input, so a change in member order, escaping or the handling of null fails
 * a comparison. The DocumentFileTest cases take CheckDocumentSize, LowRoomWarning and
 * DocumentFileBytes across the limit. No test depends on another, since each builds the documents
 * it changes.
 */
#include "internal/didcore/document.h"
#include "internal/didcore/document_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::didcore {
namespace {

using ::testing::HasSubstr;

// Carries a filled list, an empty one and a null one side by side, and is already in the compact
// form the writer gives, so it can be compared byte for byte after a round trip.
constexpr std::string_view kMinimal = R"({"@context":["https://www.w3.org/ns/did/v1"],"id":"did:web:example.com",)"
                                      R"("verificationMethod":[{"id":"did:web:example.com#active","type":"Ed25519VerificationKey2020",)"
                                      R"("controller":"did:web:example.com","publicKeyMultibase":"z6Mk"}],)"
                                      R"("authentication":["did:web:example.com#active"],"assertionMethod":[],)"
                                      R"("keyAgreement":null})";

TEST(DIDDocumentTest, UnsetAndEmptyListsSurviveReadAndWrite) {
  auto doc = ParseDIDDocument(kMinimal);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  ASSERT_TRUE(doc->assertion_method.has_value());
  EXPECT_TRUE(doc->assertion_method->empty());
  EXPECT_FALSE(doc->key_agreement.has_value());
  EXPECT_EQ(MarshalDIDDocument(*doc, false), kMinimal);

  DIDDocument fresh;
  fresh.id = "did:web:a";
  // Unset lists among the first members are written as null, while service, dnsSecAnchor and
  // keyHistory are left out altogether.
  EXPECT_EQ(MarshalDIDDocument(fresh, false),
            R"({"@context":null,"id":"did:web:a","verificationMethod":null,"authentication":null,)"
            R"("assertionMethod":null,"keyAgreement":null})");
  // Making a list without adding to it turns its null into []; the optional around the vector is
  // what carries this difference.
  fresh.context.emplace();
  fresh.key_agreement.emplace();
  EXPECT_EQ(MarshalDIDDocument(fresh, false),
            R"({"@context":[],"id":"did:web:a","verificationMethod":null,"authentication":null,)"
            R"("assertionMethod":null,"keyAgreement":[]})");
}

TEST(DIDDocumentTest, WritesOptionalPartsOnlyWhenSetInOrder) {
  DIDDocument doc;
  doc.id = "did:web:a";
  doc.context = std::vector<std::string>{"c"};
  doc.verification_method = std::vector<VerificationMethod>{
      {.id = "did:web:a#k", .type = "t", .controller = "did:web:a", .public_key_multibase = "z",
       .created = "", .deactivated = ""}};
  doc.authentication = doc.assertion_method = doc.key_agreement = std::vector<std::string>{};
  doc.service.push_back({.id = "did:web:a#trustregistry", .type = "TrustRegistry", .service_endpoint = "did:web:r"});
  doc.dns_sec_anchor = DNSSecAnchor{.key_tag = 2371, .algorithm = 13, .digest_type = 2, .digest = "AB<>"};
  doc.key_history.push_back({.id = "did:web:a#old", .type = "t", .controller = "did:web:a",
                             .public_key_multibase = "z", .created = "2020-01-01T00:00:00Z",
                             .deactivated = "2021-01-01T00:00:00Z"});
  EXPECT_EQ(MarshalDIDDocument(doc, false),
            R"({"@context":["c"],"id":"did:web:a","verificationMethod":[{"id":"did:web:a#k","type":"t",)"
            R"("controller":"did:web:a","publicKeyMultibase":"z"}],"authentication":[],"assertionMethod":[],)"
            R"("keyAgreement":[],"service":[{"id":"did:web:a#trustregistry","type":"TrustRegistry",)"
            R"("serviceEndpoint":"did:web:r"}],"dnsSecAnchor":{"keyTag":2371,"algorithm":13,"digestType":2,)"
            R"("digest":"AB\u003c\u003e"},"keyHistory":[{"id":"did:web:a#old","type":"t","controller":"did:web:a",)"
            R"("publicKeyMultibase":"z","created":"2020-01-01T00:00:00Z","deactivated":"2021-01-01T00:00:00Z"}]})");
  // The indented form is read back here, so neither the added white space nor the escapes may
  // change a value.
  auto back = ParseDIDDocument(MarshalDIDDocument(doc, true));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, doc);
}

TEST(DIDDocumentTest, IgnoresUnknownKeysAndMatchesCase) {
  // "ID" and "Service" differ in case from the names the writer uses and must still fill their
  // fields. Unknown members are skipped at the top level, when nested, and inside a service.
  auto doc = ParseDIDDocument(R"({"ID":"did:web:a","alsoKnownAs":["x"],"proof":{"deep":[1,2]},)"
                              R"("Service":[{"id":"s","type":"T","serviceEndpoint":"e","extra":1}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(doc->id, "did:web:a");
  ASSERT_EQ(doc->service.size(), 1u);
  EXPECT_EQ(doc->service[0].service_endpoint, "e");
  // A member that is absent leaves its list unset, just as a null does.
  EXPECT_FALSE(doc->context.has_value());
}

TEST(DIDDocumentTest, RefusesOtherShapes) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"context as one string", R"({"@context":"https://www.w3.org/ns/did/v1"})", "@context"},
      {"embedded method among references", R"({"authentication":[{"id":"did:web:a#k"}]})", "authentication[0]"},
      {"list of controllers", R"({"verificationMethod":[{"id":"k","controller":["a","b"]}]})", "controller"},
      {"object as service endpoint", R"({"service":[{"id":"s","serviceEndpoint":{"uri":"x"}}]})",
       "serviceEndpoint"},
      {"key tag as text", R"({"dnsSecAnchor":{"keyTag":"1"}})", "keyTag"},
      {"top-level array", R"([])", "array"},
      {"not JSON", R"({"id":)", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseDIDDocument(c.in);
    // This must stop the test, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(doc.has_value());
    // Only a part of the message is compared, so its wording may change as long as it still names
    // the offending member, with the index for a list entry as in authentication[0].
    EXPECT_THAT(doc.error().Text(), HasSubstr(c.want));
  }
}

TEST(DIDDocumentTest, FragmentIsTextAfterLastHash) {
  EXPECT_EQ(FragmentFromID("did:web:a#active"), "active");
  // With two hashes a search from the front would give "x#active-pq"; the search has to run from
  // the end.
  EXPECT_EQ(FragmentFromID("did:web:a#x#active-pq"), "active-pq");
  EXPECT_EQ(FragmentFromID("did:web:a#"), "");
  EXPECT_EQ(FragmentFromID("did:web:a"), "");
}

// The limit is what a reader takes: a document of exactly that many bytes is written, one byte more refused
// with its size; the warning starts where less than a tenth of the room is left.
TEST(DocumentFileTest, SizesAroundTheLimitAndTheWarning) {
  // The second and third rows are one byte apart: 943719 bytes leave 104857, a full tenth in whole
  // numbers, and 943720 leave 104856. The last row gives no warning, because a size over the limit
  // is left to the refusal.
  const struct {
    std::size_t size;
    bool fits;
    bool warns;
  } kCases[] = {
      {0, true, false},
      {kMaxDocumentBytes - kMaxDocumentBytes / 10, true, false},
      {kMaxDocumentBytes - kMaxDocumentBytes / 10 + 1, true, true},
      {kMaxDocumentBytes, true, true},
      {kMaxDocumentBytes + 1, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    auto fits = CheckDocumentSize(c.size);
    EXPECT_EQ(fits.has_value(), c.fits);
    if (!fits) {
      // The number can be written out because just one row, the last, does not fit.
      EXPECT_EQ(fits.error().Text(), "did.json would be 1048577 bytes, more than the 1048576 bytes (1 MiB) a verifier "
                                     "reads of a DID document");
      // The typed detail is looked up inside the error, so a caller can get the size without
      // reading the message. The pointer is checked before the next line follows it.
      ASSERT_NE(errors::Find<DocumentTooLarge>(fits.error()), nullptr);
      EXPECT_EQ(errors::Find<DocumentTooLarge>(fits.error())->size, c.size);
    }
    EXPECT_EQ(!LowRoomWarning(c.size).empty(), c.warns);
  }
  EXPECT_EQ(LowRoomWarning(kMaxDocumentBytes - 10),
            "did.json is now 1048566 bytes; only 10 of the 1048576 bytes (1 MiB) a verifier reads of a DID document "
            "are left");
}

TEST(DocumentFileTest, BytesAreTheIndentedDocumentWithALineFeed) {
  DIDDocument doc{.id = "did:web:a"};
  auto bytes = DocumentFileBytes(doc);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, MarshalDIDDocument(doc, true) + "\n");
  // The id alone is as long as the limit, so the JSON around it pushes the document over. It sits
  // in the key history to show that retired keys count towards the size too.
  doc.key_history.push_back({.id = std::string(kMaxDocumentBytes, 'x')});
  auto refused = DocumentFileBytes(doc);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(errors::Find<DocumentTooLarge>(refused.error()), nullptr);
}

}  // namespace
}  // namespace quorvane::didcore
