/*
 * Checks how compact tokens are read and what is derived from them, with no real key: JSON text is
 * joined into a token, handed to Parse, and the resulting Credential is compared by its fields or
 * its display texts. Refusals call Parse directly because they need its error; tests that expect a
 * good token mostly use a helper that returns the Credential itself. Most rules sit in tables of
 * input and wanted output, so a new case is usually a new row. Validity is measured against a
 * fixed moment, so results do not depend on the day of the run.
 */
#include "internal/gaiax/credential.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/sha256.h"
#include "internal/gaiax/sign.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace quorvane::gaiax {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Token segments are base64url without "=", so the unpadded alphabet is used here; the padding
// test encodes its own segments.
std::string B64(std::string_view s) { return text::Base64Encode(s, text::Base64::kRawUrl); }

// Token joins a header and claims, given as JSON text, with a dummy signature.
std::string Token(std::string_view header, std::string_view claims) {
  // The third segment is the same whatever the claims are, so these tokens can be parsed but would
  // not pass a signature check. Parse succeeds on them, which shows that it does not verify.
  return B64(header) + "." + B64(claims) + ".c2ln";
}

// The "kid" begins with "#", so Kid() has to put the issuer in front of it: with kIssuer it gives
// "did:web:example.org#gx".
constexpr std::string_view kHeader = R"({"alg":"ES256","kid":"#gx"})";
constexpr std::string_view kIssuer = "did:web:example.org";

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
// test goes on with an empty Credential, so later mismatches in the same test may only follow from
// the first one. The error text is read only when the check fails, as a successful result has no
// error to read.
Credential MustParse(std::string_view claims, std::string_view header = kHeader) {
  auto c = Parse(Token(header, claims));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : Credential{};
}

// Meant for literals known to be good: value() on a failed parse throws, so a mistyped date cannot
// pass silently as a zero time.
text::Time At(std::string_view rfc3339) { return text::ParseRFC3339(rfc3339).value(); }

// One token that takes the less common branch of several fields at once: an issuer given as an
// object, a type list with a number in it, times with fractions and an offset, and an integer too
// large for a signed 64-bit value.
TEST(ParseTest, ReadsTheFields) {
  const std::string claims = R"({"id":"urn:x","issuer":{"id":"did:web:example.org","name":"n"},
    "type":["VerifiableCredential",7,"gx:LegalPerson"],"validFrom":"2026-01-02T03:04:05.123456789+01:00",
    "validUntil":"2026-04-02T03:04:05.123Z","big":12345678901234567890})";
  const std::string token = Token(kHeader, claims);
  // The token arrives as a JSON string with a trailing newline. Since signatures cover raw, it
  // must come out equal to the bare token, without the quotes or the newline.
  auto c = Parse("\"" + token + "\"\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->raw, token);
  EXPECT_EQ(c->id, "urn:x");
  EXPECT_EQ(c->issuer, kIssuer);
  // The 7 in the list is skipped rather than refused, and the strings around it keep their order.
  EXPECT_THAT(c->types, ElementsAre("VerifiableCredential", "gx:LegalPerson"));
  EXPECT_EQ(c->kind, Kind::kLegalPerson);
  // 03:04:05 at +01:00 is 02:04:05 in UTC, and all nine fractional digits count. The offset of
  // 3600 seconds has to survive as well, because dates are written in the time's own zone.
  EXPECT_EQ(c->valid_from, At("2026-01-02T02:04:05.123456789Z"));
  EXPECT_EQ(c->valid_from.Offset(), 3600);
  EXPECT_EQ(c->valid_until, At("2026-04-02T03:04:05.123Z"));
  // 12345678901234567890 would lose its last digits as a double. Writing it back unchanged shows
  // that the literal text was kept, on which the digest test further down depends.
  EXPECT_EQ(json::WriteCompact(*c->payload.Find("big")), "12345678901234567890");
  EXPECT_EQ(c->Kid(), "did:web:example.org#gx");
  EXPECT_EQ(c->Alg(), "ES256");
}

// The rows follow the order of the checks: the number of parts, then the header, then the claims,
// then the issuer. Claims that are null get as far as the issuer check, because null reads as an
// empty object.
TEST(ParseTest, Refuses) {
  // The wanted text may be just a part of the message, as the comparison looks for a substring.
  // That lets a row leave out the position that a JSON error ends with, or name nothing but
  // "(crit)".
  const struct {
    std::string_view name;
    std::string token;
    std::string_view want;
  } kCases[] = {
      {"two parts", B64(kHeader) + "." + B64("{}"), "not a compact JWT (2 parts)"},
      {"empty", "", "not a compact JWT (1 parts)"},
      {"blank and quotes", " \"\" ", "not a compact JWT (1 parts)"},
      {"header is a list", Token("[1]", R"({"issuer":"x"})"), "header: JSON array is not an object"},
      {"header is not base64", "%%." + B64("{}") + ".s", "header: illegal base64 data at input byte 0"},
      {"claims are a list", Token(kHeader, "[]"), "payload: JSON array is not an object"},
      {"claims are not JSON", Token(kHeader, "{nope"), "payload: invalid JSON at line 1"},
      {"claims are null", Token(kHeader, "null"), "credential has no issuer"},
      {"issuer is a number", Token(kHeader, R"({"issuer":7})"), "credential has no issuer"},
      {"issuer object without id", Token(kHeader, R"({"issuer":{"name":"x"}})"), "credential has no issuer"},
      // Bytes after the JSON value: a strict reader refuses the token, so this one does too.
      {"claims followed by bytes", Token(kHeader, R"({"issuer":"did:web:a"} trailing)"), "payload: invalid JSON"},
      {"claims followed by a second object", Token(kHeader, R"({"issuer":"did:web:a"}{"issuer":"did:web:b"})"),
       "payload: invalid JSON"},
      {"header followed by bytes", Token(R"({"alg":"ES256"}x)", R"({"issuer":"did:web:a"})"), "header: invalid JSON"},
      // Critical extensions: none is understood, so any is refused, even one that is no list.
      {"crit", Token(R"({"alg":"ES256","crit":["exp"],"exp":1})", R"({"issuer":"did:web:a"})"),
       "header: it names critical extensions (crit)"},
      {"empty crit", Token(R"({"alg":"ES256","crit":[]})", R"({"issuer":"did:web:a"})"), "(crit)"},
      {"crit that is null", Token(R"({"alg":"ES256","crit":null})", R"({"issuer":"did:web:a"})"), "(crit)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.token);
    // ASSERT is needed here: error() may not be read from a result that holds a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
}

TEST(ParseTest, ToleratesPaddingAndWhiteSpaceAfterTheValue) {
  // Segments with "=" padding, and claims followed by white space, still read.
  const std::string header = text::Base64Encode(std::string_view(kHeader), text::Base64::kUrl);
  const std::string claims = text::Base64Encode(std::string_view("{\"issuer\":\"did:web:a\"} \n"), text::Base64::kUrl);
  auto c = Parse(header + "." + claims + ".sig=");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->issuer, "did:web:a");
  // A date alone starts at that day's midnight in UTC; a time that cannot be read is left zero and named.
  Credential bad = MustParse(R"({"issuer":"did:web:a","validFrom":"2026-01-02","validUntil":17})");
  // The unreadable "validUntil" does not make Parse fail. The token is accepted, the good bound is
  // kept, and the member's name is stored so that Validity can report it later.
  EXPECT_EQ(bad.valid_from, At("2026-01-02T00:00:00Z"));
  EXPECT_TRUE(bad.valid_until.IsZero());
  EXPECT_EQ(bad.unreadable, "validUntil");
}

// Covers the sorting of types first, then the fixed name, file and publishing answer of each kind.
TEST(KindTest, SortsTypesByTheFirstMatchingRule) {
  // Rows with two types show that the order of the rules decides and not the order in the list:
  // "gx:LegalPerson" comes first in the first row, yet Compliance wins. The lower-case
  // "gx:legalperson" falls to kOther, so matching heeds case.
  const struct {
    std::vector<std::string> types;
    Kind want;
  } kCases[] = {
      {{"gx:LegalPerson", "gx:ComplianceCredential"}, Kind::kCompliance},
      {{"gx:LabelCredential"}, Kind::kCompliance},
      {{"gx:VatID", "gx:LegalPerson"}, Kind::kLegalPerson},
      {{"gx:Issuer", "GCSupplierMembership"}, Kind::kTerms},
      {{"GCSupplierMembership", "gx:EORI"}, Kind::kMembership},
      {{"gx:CountryCompanyNumber"}, Kind::kLRN},
      {{"gx:LocalRegistrationNumber"}, Kind::kLRN},
      {{"gx:legalperson"}, Kind::kOther},
      {{}, Kind::kOther},
  };
  for (const auto& c : kCases) {
    // These rows have no name, so the printed type list identifies the failing one.
    SCOPED_TRACE(::testing::PrintToString(c.types));
    EXPECT_EQ(KindOf(c.types), c.want);
  }
  // A plain string "type" is a list of one.
  EXPECT_EQ(MustParse(R"({"issuer":"x","type":"gx:Issuer"})").kind, Kind::kTerms);

  // The last row casts 9, a value with no enumerator. The cast is well defined because an enum
  // class has a fixed underlying type, and the three functions must then answer as for kOther.
  // Neither kOther nor the membership is public.
  const struct {
    Kind kind;
    std::string_view name, file;
    bool is_public;
  } kNames[] = {
      {Kind::kOther, "Other", "", false},
      {Kind::kLRN, "LRN", "lrn.jwt", true},
      {Kind::kLegalPerson, "LegalPerson", "legal-person.jwt", true},
      {Kind::kTerms, "T&C", "terms-and-conditions.jwt", true},
      {Kind::kCompliance, "Compliance", "compliance.jwt", true},
      {Kind::kMembership, "GC Membership", "membership.jwt", false},
      {static_cast<Kind>(9), "Other", "", false},
  };
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(String(n.kind), n.name);
    EXPECT_EQ(FileName(n.kind), n.file);
    EXPECT_EQ(Public(n.kind), n.is_public);
  }
}

TEST(CredentialTest, KidSubjectAndHolderHint) {
  // A "kid" that does not begin with "#" is returned as it stands, even when its DID differs from
  // the issuer.
  EXPECT_EQ(MustParse(R"({"issuer":"did:web:a"})", R"({"kid":"did:web:b#k1"})").Kid(), "did:web:b#k1");
  // A "kid" or "alg" of the wrong JSON type reads as empty and is no parse error, so callers have
  // to handle an empty result.
  EXPECT_EQ(MustParse(R"({"issuer":"did:web:a"})", R"({"kid":5,"alg":["x"]})").Kid(), "");
  EXPECT_EQ(MustParse(R"({"issuer":"did:web:a"})", R"({"kid":5,"alg":["x"]})").Alg(), "");

  // Shapes a subject can take. In a list the first element alone counts, so "B" is found and "C"
  // is not; an empty list, a list of strings and a plain string all act as a subject without
  // members.
  const struct {
    std::string_view subject;
    std::string_view want_name;
  } kSubjects[] = {
      {R"({"schema:name":"A"})", "A"},
      {R"([{"schema:name":"B"},{"schema:name":"C"}])", "B"},
      {R"([])", ""},
      {R"(["x"])", ""},
      {R"("did:web:a")", ""},
      {R"({"schema:name":7})", ""},
  };
  for (const auto& s : kSubjects) {
    SCOPED_TRACE(s.subject);
    // The subject is spliced in as raw JSON, which is why the string row carries its own quotes.
    Credential c = MustParse(std::string(R"({"issuer":"did:web:a","credentialSubject":)") + std::string(s.subject) + "}");
    EXPECT_EQ(c.Str("schema:name"), s.want_name);
    // Holds for the malformed rows too: Subject() falls back to an empty object, so members can be
    // looked up without a check first.
    EXPECT_TRUE(c.Subject().is_object());
  }

  // The issuer and the subject have different DIDs in this token, so a hint taken from the wrong
  // side shows up. Registration-number and compliance credentials come from the clearing house,
  // and their hint is empty.
  const struct {
    std::string_view type;
    std::string_view want;
  } kHints[] = {
      {"gx:LegalPerson", "did:web:org"},
      {"gx:Issuer", "did:web:org"},
      {"GCSupplierMembership", "did:web:member"},
      {"gx:VatID", ""},
      {"gx:LabelCredential", ""},
  };
  for (const auto& h : kHints) {
    SCOPED_TRACE(h.type);
    Credential c = MustParse(std::string(R"({"issuer":"did:web:org","type":")") + std::string(h.type) +
                             R"(","credentialSubject":{"id":"did:web:member"}})");
    EXPECT_EQ(c.HolderHint(), h.want);
  }
}

TEST(CredentialTest, Summaries) {
  // Each kind has its own line format, and the comparison is exact, blanks included. A
  // registration number without a country code keeps the separating blank in front (" 42"), while
  // a VAT id gets no such prefix. With no number at all the line falls back to the type list. A
  // terms hash is cut to twelve characters plus an ellipsis, and one of exactly twelve stays
  // whole.
  const struct {
    std::string_view name;
    std::string claims;
    std::string_view want;
  } kCases[] = {
      {"LRN with country and qualifier",
       R"({"issuer":"did:web:notary.example.org%3A8443:v2","type":["gx:CountryCompanyNumber"],
           "credentialSubject":{"gx:countryCode":"CA","gx:countryCompanyNumber":"1234567-8",
                                "gx:companyNumberQualifier":"federal"}})",
       "CA 1234567-8 (federal) \u00b7 notary.example.org:8443"},
      {"LRN without a country code begins with a blank",
       R"({"issuer":"https://notary.example.org/v2","type":["gx:CountryCompanyNumber"],
           "credentialSubject":{"gx:countryCompanyNumber":"42"}})",
       " 42 \u00b7 notary.example.org"},
      {"LRN by VAT id, the empty number skipped",
       R"({"issuer":"urn:notary","type":["gx:VatID"],
           "credentialSubject":{"gx:countryCompanyNumber":"","gx:vatID":"FR123"}})",
       "FR123 \u00b7 urn:notary"},
      {"LRN without a number", R"({"issuer":"x","type":["VerifiableCredential","gx:EUID"]})",
       "VerifiableCredential, gx:EUID"},
      {"LegalPerson by schema:name", R"({"issuer":"x","type":"gx:LegalPerson",
           "credentialSubject":{"schema:name":"Acme & Co","gx:legalName":"L"}})",
       "Acme & Co"},
      {"LegalPerson by legal name", R"({"issuer":"x","type":"gx:LegalPerson",
           "credentialSubject":{"gx:legalName":"Legal"}})",
       "Legal"},
      {"T&C hash cut", R"({"issuer":"x","type":"gx:Issuer","credentialSubject":
           {"gaiaxTermsAndConditions":"067dcac5efd18c1927deb1ffed3feab6d0ad044c0a9a263e6d5d8bdc43224515"}})",
       "Gaia-X T&C 067dcac5efd1\u2026"},
      {"T&C of exactly twelve", R"({"issuer":"x","type":"gx:Issuer","credentialSubject":
           {"gx:termsAndConditions":"123456789012"}})",
       "Gaia-X T&C 123456789012"},
      {"Compliance with rules", R"({"issuer":"did:web:compliance.example","type":"gx:LabelCredential",
           "credentialSubject":{"gx:labelLevel":"SC","gx:rulesVersion":"CD25.10"}})",
       "label SC \u00b7 rules CD25.10 \u00b7 compliance.example"},
      {"Compliance without rules", R"({"issuer":"did:web:c","type":"gx:LabelCredential",
           "credentialSubject":{"gx:labelLevel":"SC"}})",
       "label SC \u00b7 c"},
      {"membership", R"({"issuer":"did:web:registry.example:tr","type":"GCSupplierMembership"})",
       "registry.example"},
      {"other", R"({"issuer":"x","type":["A","B"]})", "A, B"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustParse(c.claims).Summary(), c.want);
  }
}

TEST(CredentialTest, HostOf) {
  const struct {
    std::string_view issuer, want;
  } kCases[] = {
      {"did:web:example.org", "example.org"},
      {"did:web:example.org%3A8443:users:alice", "example.org:8443"},
      {"https://notary.example.org:444/v2?x#y", "notary.example.org:444"},
      {"https://user@host.example/path", "host.example"},
      {"urn:uuid:1234", "urn:uuid:1234"},
      {"example.org", "example.org"},
      {"https:///path", "https:///path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(HostOf(c.issuer), c.want);
  }
}

TEST(CredentialTest, Validity) {
  // Noon in UTC, which is 1781092800 in seconds since 1970; the "exp" and "nbf" rows are built
  // around that number.
  const text::Time now = At("2026-06-10T12:00:00Z");
  // The start is inclusive and the end exclusive: "nbf" equal to now is valid, "exp" equal to now
  // has expired. Days left are whole days rounded down, so 23 hours give "expires today", 47 hours
  // 1 day and 48 hours 2 days. The expiry date is written in the bound's own offset: 23:30 at
  // -02:00 on 9 June is already 10 June in UTC but shows as 2026-06-09.
  const struct {
    std::string_view name;
    std::string claims;
    bool valid;
    std::string_view want;
  } kCases[] = {
      {"not yet", R"({"issuer":"x","validFrom":"2026-06-10T12:00:01Z"})", false, "not yet valid"},
      {"no end and a past start", R"({"issuer":"x","validFrom":"2026-01-01T00:00:00Z"})", true, "valid"},
      {"no dates at all", R"({"issuer":"x"})", true, "valid"},
      {"ends now", R"({"issuer":"x","validUntil":"2026-06-10T12:00:00Z"})", false, "expired 2026-06-10"},
      {"ended, in its own offset", R"({"issuer":"x","validUntil":"2026-06-09T23:30:00-02:00"})", false,
       "expired 2026-06-09"},
      {"23 hours left", R"({"issuer":"x","validUntil":"2026-06-11T11:00:00Z"})", true, "valid \u00b7 expires today"},
      {"47 hours left", R"({"issuer":"x","validUntil":"2026-06-12T11:00:00Z"})", true, "valid \u00b7 1 day left"},
      {"48 hours left", R"({"issuer":"x","validUntil":"2026-06-12T12:00:00Z"})", true, "valid \u00b7 2 days left"},
      // A date alone ends with that day in UTC, and starts with it; a time without a zone is in UTC.
      {"a date alone, yesterday", R"({"issuer":"x","validUntil":"2026-06-09"})", false, "expired 2026-06-09"},
      {"a date alone, today", R"({"issuer":"x","validUntil":"2026-06-10"})", true, "valid \u00b7 expires today"},
      {"starts today by date", R"({"issuer":"x","validFrom":"2026-06-10"})", true, "valid"},
      {"starts tomorrow by date", R"({"issuer":"x","validFrom":"2026-06-11"})", false, "not yet valid"},
      {"no zone, past", R"({"issuer":"x","validUntil":"2026-06-10T11:59:59"})", false, "expired 2026-06-10"},
      {"no zone, ahead", R"({"issuer":"x","validUntil":"2026-06-13T12:00:00"})", true, "valid \u00b7 3 days left"},
      // A bound that is there but unreadable is never valid; null is no bound.
      {"validUntil unreadable", R"({"issuer":"x","validUntil":"30 June 2030"})", false, "validUntil unreadable"},
      {"validUntil a number", R"({"issuer":"x","validUntil":1900000000})", false, "validUntil unreadable"},
      {"validFrom unreadable", R"({"issuer":"x","validFrom":"soon","validUntil":"2030-01-01"})", false,
       "validFrom unreadable"},
      {"validUntil null", R"({"issuer":"x","validUntil":null})", true, "valid"},
      // The JWT's exp and nbf (RFC 7519): seconds since 1970, honoured where they are stricter.
      {"past exp alone", R"({"issuer":"x","exp":1780000000})", false, "expired 2026-05-28"},
      {"exp at now", R"({"issuer":"x","exp":1781092800})", false, "expired 2026-06-10"},
      {"exp before validUntil", R"({"issuer":"x","validUntil":"2030-01-01T00:00:00Z","exp":1780000000.5})", false,
       "expired 2026-05-28"},
      {"validUntil before exp", R"({"issuer":"x","validUntil":"2026-06-12T12:00:00Z","exp":1900000000})", true,
       "valid \u00b7 2 days left"},
      {"future nbf", R"({"issuer":"x","validFrom":"2026-01-01T00:00:00Z","nbf":1781092801})", false,
       "not yet valid"},
      {"past nbf", R"({"issuer":"x","nbf":1781092800})", true, "valid"},
      {"exp a string", R"({"issuer":"x","exp":"1780000000"})", false, "exp unreadable"},
      {"nbf past the year 9999", R"({"issuer":"x","nbf":1e300})", false, "nbf unreadable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Takes the whole path from claims to text, so a bound misread by Parse fails here as well as
    // one misjudged by Validity.
    ValidityText v = MustParse(c.claims).Validity(now);
    EXPECT_EQ(v.valid, c.valid);
    EXPECT_EQ(v.text, c.want);
  }
}

TEST(DigestSRITest, HashesTheClaimsAsWrittenInEitherMemberOrder) {
  // The canonical text, hashed independently: numbers digit for digit, "&" as itself, members sorted.
  const std::string canonical = R"({"a":12345678901234567890,"b":"Smith & Sons <x>","c":1.50,"issuer":"x"})";
  // Built from the hash function alone, without the JSON writer, so an error in canonical writing
  // cannot cancel itself out. The form is "sha256-" followed by lower-case hex.
  const std::string want = "sha256-" + crypto::HexLower(crypto::Sha256(canonical).value());
  // The same members in two orders must give one digest. Turning 1.50 into 1.5, or escaping "&" or
  // "<", would change the hashed bytes and so the result.
  for (std::string_view claims :
       {std::string_view(R"({"issuer":"x","c":1.50,"b":"Smith & Sons <x>","a":12345678901234567890})"),
        std::string_view(R"({"a":12345678901234567890,"b":"Smith & Sons <x>","c":1.50,"issuer":"x"})")}) {
    SCOPED_TRACE(claims);
    EXPECT_EQ(DigestSRI(MustParse(claims).payload).value(), want);
  }
}

}  // namespace
}  // namespace quorvane::gaiax
