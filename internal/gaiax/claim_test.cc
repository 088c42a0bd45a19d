// The clearing-house client against its double: the Notary's registration-number credential, the
// organisation's own credentials, Compliance's answer, and the corporate record.
#include "internal/gaiax/claim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gaiax/credential.h"
#include "internal/gaiax/test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "test/clearing_house_double.h"
#include "test/scoped_env.h"

namespace quorvane::gaiax {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kOrg = "did:web:org.example.test";

// Runs the real client against a local double of both services. The resolver given to house_ reads
// org_ through `this`; org_ is declared first and so outlives house_ when the members are
// destroyed in reverse order.
class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::ClearingHouseDouble::Start();
    // A fatal failure here keeps the test body from running, so no test goes on to use an unset
    // house_.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    house_ = std::move(*started);
    // ClearingHouseAt builds https URLs only, so the client has to accept the double's
    // certificate. SSL_CERT_FILE names the CA file for OpenSSL and must be set before the first
    // request.
    ca_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", house_->CaFile().c_str());
    // Only the organisation's own DID resolves; any other yields an error, so a credential issued
    // under a different DID finds no document here.
    house_->SetResolver([this](std::string_view did) -> errors::Result<json::Value> {
      if (did == org_.Did()) {
        return org_.Document();
      }
      return errors::Fail("unknown DID");
    });
    // The default number of Org(), registered so that a plain Onboard(Org()) succeeds.
    house_->Register("CA12345678");
  }

  // The values are given by position and must follow the field order of Participant; as all are
  // strings, a swap would still compile. The "&" in the name shows that it reaches the credential
  // unchanged.
  Participant Org(std::string registration = "CA12345678", std::string locality = "Ottawa") const {
    return {std::string(kOrg), "org.example.test", "Widgets & Gadgets Ltd.", std::move(registration), "CA",
            std::move(locality)};
  }

  // Empties progress_ first, so a test that calls this repeatedly sees the steps of the last run
  // only. The callback runs within the Onboard call, while the temporary ClearingHouse and the
  // local signer still exist.
  errors::Result<Claim> Onboard(const Participant& p) {
    progress_.clear();
    ES256Signer signer = org_.Gx();
    return ClearingHouseAt(house_->Domain())
        .Onboard(signer, text::Time::Now(), [this](std::string_view t) { progress_.emplace_back(t); }, p);
  }

  testing::Issuer org_{std::string(kOrg)};
  std::unique_ptr<test::ClearingHouseDouble> house_;
  std::unique_ptr<test::ScopedEnv> ca_;
  std::vector<std::string> progress_;
};

TEST_F(ClaimTest, OnboardGivesFourTokensThatComplianceVouchesFor) {
  auto claim = Onboard(Org());
  ASSERT_TRUE(claim.has_value()) << claim.error().Text();
  // ElementsAre fixes both the number and the order of the steps. Compliance has no step of its
  // own: its success shows in the returned claim.
  EXPECT_THAT(progress_, ElementsAre("Notary signed your registration number",
                                     "signed LegalPerson and Terms & Conditions with #gx"));

  auto lrn = Parse(claim->lrn);
  auto lp = Parse(claim->legal_person);
  auto terms = Parse(claim->terms);
  auto compliance = Parse(claim->compliance);
  // Must be fatal, since the lines below dereference all four results.
  ASSERT_TRUE(lrn && lp && terms && compliance);
  EXPECT_EQ(lrn->kind, Kind::kLRN);
  EXPECT_EQ(lrn->issuer, house_->NotaryDid());
  EXPECT_EQ(lrn->id, "https://org.example.test/.well-known/gaia-x/lrn.json");
  EXPECT_EQ(lrn->Subject().StringAt("id"), "https://org.example.test/.well-known/gaia-x/lrn.json#cs");
  EXPECT_EQ(compliance->kind, Kind::kCompliance);
  EXPECT_EQ(compliance->id, "https://org.example.test/.well-known/gaia-x/compliance.json");

  // The organisation's own credentials, as the clearing house reads them.
  EXPECT_EQ(lp->header.StringAt("kid"), std::string(kOrg) + "#gx");
  EXPECT_EQ(lp->id, "https://org.example.test/.well-known/gaia-x/legal-person.json");
  EXPECT_EQ(lp->Str("schema:name"), "Widgets & Gadgets Ltd.");
  const json::Value& subject = lp->Subject();
  // The link between the two credentials: the LegalPerson points at the very subject id the Notary
  // signed.
  EXPECT_EQ(subject.Find("gx:registrationNumber")->StringAt("id"), lrn->Subject().StringAt("id"));
  EXPECT_EQ(json::WriteCompact(*subject.Find("gx:headquartersAddress")),
            json::WriteCompact(*subject.Find("gx:legalAddress")));
  EXPECT_EQ(subject.Find("gx:legalAddress")->StringAt("vcard:locality"), "Ottawa");
  // Both ends are computed from the same `now`, so the difference is exactly 2160 hours.
  EXPECT_EQ(lp->valid_until.Sub(lp->valid_from), std::chrono::hours(90 * 24));
  EXPECT_EQ(terms->kind, Kind::kTerms);
  EXPECT_EQ(terms->Str("gaiaxTermsAndConditions"), kTermsHash);
  EXPECT_EQ(terms->Str("id"), "https://org.example.test/.well-known/gaia-x/terms-and-conditions.json#cs");

  // The double computed its digests apart; ours agree, so the Compliance credential covers all three.
  const std::map<std::string, std::string> theirs = house_->Digests();
  // Pointers spare a copy of each credential. A credential for which the double has no digest
  // makes at() throw, which fails the test too.
  for (const Credential* c : {&*lrn, &*lp, &*terms}) {
    SCOPED_TRACE(c->id);
    auto ours = DigestSRI(c->payload);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(theirs.at(c->id), *ours);
  }
  const std::vector<Credential> listed = {*lrn, *lp, *terms};
  for (const Coverage& cov : Covers(*compliance, listed)) {
    EXPECT_TRUE(cov.covered) << cov.id << ": " << cov.reason;
  }
  EXPECT_THAT(claim->Tokens(), ::testing::SizeIs(4));
  EXPECT_EQ(claim->Tokens().at("compliance.jwt"), claim->compliance);
}

// Uses a number with a slash and an empty locality, the two inputs that change the shape of what
// is sent.
TEST_F(ClaimTest, TheRequestsAsSent) {
  house_->Register("CA/77", {.company_number = "77"});
  auto claim = Onboard(Org("CA/77", ""));
  ASSERT_TRUE(claim.has_value()) << claim.error().Text();
  const auto notary = house_->Requests(test::HouseService::kNotary);
  ASSERT_EQ(notary.size(), 1u);
  // The slash in the number arrives as "%2F", so it stays one path segment. The "#" of the subject
  // id must arrive as "%23"; unencoded it would start a URL fragment, which is not sent to a
  // server.
  EXPECT_EQ(notary[0].target,
            "/v2/registration-numbers/country-company-number/CA%2F77?"
            "subjectId=https%3A%2F%2Forg.example.test%2F.well-known%2Fgaia-x%2Flrn.json%23cs&"
            "vcId=https%3A%2F%2Forg.example.test%2F.well-known%2Fgaia-x%2Flrn.json");
  const auto compliance = house_->Requests(test::HouseService::kCompliance);
  ASSERT_EQ(compliance.size(), 1u);
  EXPECT_EQ(compliance[0].target,
            "/v2/api/credential-offers/standard-compliance?vcid="
            "https%3A%2F%2Forg.example.test%2F.well-known%2Fgaia-x%2Fcompliance.json");
  EXPECT_EQ(compliance[0].content_type, "application/vp+jwt");

  // The presentation: issued by the organisation, LegalPerson, T&C and LRN in that order, for 90 days.
  auto vp = Parse(compliance[0].body);
  ASSERT_TRUE(vp.has_value()) << vp.error().Text();
  EXPECT_EQ(vp->header.StringAt("typ"), "vp+jwt");
  EXPECT_EQ(vp->header.StringAt("cty"), "vp");
  EXPECT_EQ(vp->payload.StringAt("issuer"), kOrg);
  // The presentation names its maker as issuer alone, with no holder member.
  EXPECT_EQ(vp->payload.Find("holder"), nullptr);
  const auto& envelopes = vp->payload.Find("verifiableCredential")->items();
  ASSERT_EQ(envelopes.size(), 3u);
  const std::string prefix = "data:application/vc+jwt,";
  // Comparing with the claim's own tokens shows that the envelopes carry exactly what the caller
  // gets back, byte for byte.
  EXPECT_EQ(envelopes[0].StringAt("id"), prefix + claim->legal_person);
  EXPECT_EQ(envelopes[1].StringAt("id"), prefix + claim->terms);
  EXPECT_EQ(envelopes[2].StringAt("id"), prefix + claim->lrn);
  EXPECT_EQ(envelopes[0].StringAt("type"), "EnvelopedVerifiableCredential");
  EXPECT_EQ(vp->valid_until.Sub(vp->valid_from), std::chrono::hours(90 * 24));

  // No locality: the address has none.
  auto lp = Parse(claim->legal_person);
  ASSERT_TRUE(lp.has_value());
  EXPECT_EQ(lp->Subject().Find("gx:legalAddress")->Find("vcard:locality"), nullptr);
}

// Each case leaves a service to the double's own answer or replaces that answer with a scripted
// one, then compares the whole error text. The scripted refusals cover two body shapes that
// ErrorMessage reads: a "message" string and an "errors" array.
TEST_F(ClaimTest, AnswersAndRefusals) {
  house_->Register("CA999", {.quoted = false});  // a bare token with white space around it
  const struct {
    std::string_view name;
    std::string registration;
    std::optional<test::HouseAnswer> notary;
    std::optional<test::HouseAnswer> compliance;
    std::string want_error;  // empty: success
  } kCases[] = {
      {"bare token with white space", "CA999", {}, {}, ""},
      {"unknown number", "CA000", {}, {},
       "the Notary refused CA000: registration number CA000 not found in the corporate registry"},
      {"notary 404 with a message", "CA12345678", test::HouseAnswer{404, R"({"message":"closed today"})"}, {},
       "the Notary refused CA12345678: closed today"},
      {"compliance 200 with an object", "CA12345678", {}, test::HouseAnswer{200, R"({"ok":true})"},
       R"(unexpected answer from Compliance: {"ok":true})"},
      {"compliance 200 with a quoted token", "CA12345678", {}, test::HouseAnswer{200, "\"a.b.c\""}, ""},
      {"compliance refuses", "CA12345678", {},
       test::HouseAnswer{422, R"({"errors":["the LegalPerson lacks an address"]})"},
       "Compliance refused the claim: the LegalPerson lacks an address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The double lives through the whole loop, so scripts are cleared first; otherwise the answer
    // of an earlier case could reach this one.
    house_->Unscript(test::HouseService::kNotary);
    house_->Unscript(test::HouseService::kCompliance);
    if (c.notary) {
      house_->Script(test::HouseService::kNotary, *c.notary);
    }
    if (c.compliance) {
      house_->Script(test::HouseService::kCompliance, *c.compliance);
    }
    auto claim = Onboard(Org(c.registration));
    if (c.want_error.empty()) {
      ASSERT_TRUE(claim.has_value()) << claim.error().Text();
      // Two dots separate the three parts of a compact token. The scripted "a.b.c" passes as well,
      // because Onboard looks at the shape of the Compliance token and not at its content.
      EXPECT_EQ(std::ranges::count(claim->lrn, '.'), 2);
      EXPECT_EQ(std::ranges::count(claim->compliance, '.'), 2);
    } else {
      ASSERT_FALSE(claim.has_value());
      EXPECT_EQ(claim.error().Text(), c.want_error);
    }
  }
}

TEST_F(ClaimTest, AServiceThatCannotBeReached) {
  ClearingHouse house = ClearingHouseAt("localhost:1");
  ES256Signer signer = org_.Gx();
  auto claim = house.Onboard(signer, text::Time::Now(), [](std::string_view) {}, Org());
  ASSERT_FALSE(claim.has_value());
  EXPECT_THAT(claim.error().Text(), ::testing::StartsWith("notary: "));
  auto record = house.Record("CA12345678");
  ASSERT_FALSE(record.has_value());
  EXPECT_THAT(record.error().Text(), ::testing::StartsWith("notary: "));
}

// Covers a good record, one with a wrongly typed member, one that is not JSON and a number with no
// record at all.
TEST_F(ClaimTest, CorporationRecords) {
  house_->SetRecord("CA12345678", R"({"found":true,"active":true,"status":"Active","names":["Widgets Ltd."]})");
  house_->SetRecord("CA5", R"({"found":"yes"})");
  house_->SetRecord("CA6", "<html>");
  ClearingHouse house = ClearingHouseAt(house_->Domain());
  auto found = house.Record("CA12345678");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->Name(), "Widgets Ltd.");

  // No record was set for this number, so the double answers 404 and the code appears in the
  // message.
  auto missing = house.Record("CA404");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "the Notary has no corporation record for CA404 (HTTP 404)");
  // A string where "found" should be a boolean and a body that is no JSON end in the same error
  // prefix, since both fail in the one decoding step.
  for (std::string_view bad : {"CA5", "CA6"}) {
    auto invalid = house.Record(bad);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_THAT(invalid.error().Text(), ::testing::StartsWith("the Notary returned an invalid record: "));
  }
  // Relies on the loop above asking for CA6 last. The path is the one Onboard uses plus "/record",
  // with no query.
  EXPECT_EQ(house_->Requests().back().target, "/v2/registration-numbers/country-company-number/CA6/record");
}

}  // namespace
}  // namespace quorvane::gaiax
