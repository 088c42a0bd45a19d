/*
 * Checks the name comparison and the corporation record, then the text helpers and service
 * addresses of the clearing-house exchange. Most tests are tables or short runs of literal inputs
 * with exact expected outputs, so a change to a folding or selection rule shows up as a changed
 * string. The tests share no state and use no network.
 */
#include "internal/gaiax/corporation.h"

#include <gtest/gtest.h>

#include "internal/gaiax/claim.h"
#include "internal/gaiax/exchange.h"
#include "platform/json/binding.h"

namespace quorvane::gaiax {
namespace {

TEST(NormalizeNameTest, ComparisonForms) {
  // In the first row the words are "les editions gelinas and freres ltee"; "les" and "ltee" are
  // stop words and fall away. In the fourth row the dots split "S.A.R.L." into single letters, so
  // the stop word "sarl" does not apply.
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"accents, ampersand and a legal form", "Les Éditions Gélinas & Frères Ltée", "editions gelinas and freres"},
      {"only stop words are all kept", "The Company", "the company"},
      {"compatibility forms", "ＡＣＭＥ\u2167 Inc.", "acmeviii"},
      {"ligature and punctuation", "ﬁne-Foods, S.A.R.L.", "fine foods s a r l"},
      {"a letter that does not decompose splits the word", "Søndergaard Corp", "s ndergaard"},
      {"no Latin letters at all", "株式会社", ""},
      {"digits are words", "9425-1234 Québec inc.", "9425 1234 quebec"},
      {"bytes that are not UTF-8", "Acme\xFF" "Widgets", "acme widgets"},
      {"empty", "", ""},
  };
  // The trace puts the row's name into a failure message, since the rows share one assertion.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeName(c.in), c.want);
  }
}

TEST(MatchNameTest, GivesTheCandidateAsWrittenAndSkipsEmptyOnes) {
  // The second and third candidates both fold to "acme widgets", so the first expectation also
  // pins down that the earlier one wins.
  const std::vector<std::string> candidates = {"", "ACME WIDGETS LTD.", "Acme Widgets Incorporated"};
  EXPECT_EQ(MatchName("acme widgets", candidates), "ACME WIDGETS LTD.");
  EXPECT_EQ(MatchName("Acme Gadgets", candidates), "");
  // A name with no comparison form matches nothing, not even an empty candidate.
  EXPECT_EQ(MatchName("株式会社", std::vector<std::string>{"", "株式会社"}), "");
}

TEST(CorporationRecordTest, ReadsTheNotarysRecord) {
  // The "extra" member has no field in the record, and decoding must succeed all the same.
  auto record = json::DecodeText<CorporationRecord>(R"({
    "corporationId": "1234567", "found": true, "active": true, "status": "Active", "act": "CBCA",
    "names": ["Acme Widgets Ltd.", "Widgets Acme Ltée"], "formerNames": ["Acme Sprockets Inc."],
    "incorporated": "2001-02-03", "source": "corporations-canada", "recordUrl": "https://example.test/1234567",
    "registeredOffice": {"lines": ["1 Main St"], "city": "Ottawa", "province": "ON", "postalCode": "K1A 0A1"},
    "extra": {"ignored": true}})");
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(record->Name(), "Acme Widgets Ltd.");
  EXPECT_EQ(record->Place(), "Ottawa ON");
  // Word order counts: "WIDGETS ACME" passes over the first name, which has the same words the
  // other way round.
  EXPECT_EQ(record->MatchingName("WIDGETS ACME"), "Widgets Acme Ltée");
  EXPECT_EQ(record->MatchingFormerName("acme sprockets"), "Acme Sprockets Inc.");
  // "Acme Widgets Ltd." is a current name, so the search of former names must not find it.
  EXPECT_EQ(record->MatchingFormerName("acme widgets"), "");

  CorporationRecord bare;
  EXPECT_EQ(bare.Name(), "");
  EXPECT_EQ(bare.Place(), "");
  // With no city the joined text is " QC", and the trim takes the leading blank away.
  bare.registered_office = RegisteredOffice{.province = "QC"};
  EXPECT_EQ(bare.Place(), "QC");
}

TEST(ErrorMessageTest, PicksWhatToShow) {
  // 1000 bytes is well over the limit of 300; the last row holds exactly 300 and must come back
  // without an ellipsis.
  const std::string page(1000, 'x');
  const struct {
    std::string_view name;
    std::string body;
    std::string want;
  } kCases[] = {
      {"first text of errors", R"({"errors":[{"a":1},"","bad number"],"message":"m"})", "bad number"},
      {"errors of objects only, then detail", R"({"errors":[{"code":1}],"detail":"no such number"})",
       "no such number"},
      {"message before error", R"({"error":"e","message":"m"})", "m"},
      {"a list gives its first element", R"({"message":["first","second"]})", "first"},
      {"an object in a list as JSON", R"({"error":[{"code":7}]})", R"({"code":7})"},
      {"empty texts are passed over", R"({"message":"","error":[],"detail":"d"})", "d"},
      {"an empty text in front of a list is passed over", R"({"corpore":true,"error":["","Widgets"]})", "Widgets"},
      {"a list of empty texts says nothing", R"({"message":["",""],"detail":"d"})", "d"},
      {"an object without any", R"({"status":500})", R"({"status":500})"},
      {"plain text trimmed", "  Service Unavailable\n", "Service Unavailable"},
      {"a long page is cut", page, std::string(300, 'x') + "…"},
      {"exactly 300 bytes stay", std::string(300, 'y'), std::string(300, 'y')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorMessage(c.body), c.want);
  }
}

TEST(ExchangeTextTest, UnquoteIsoAndFragment) {
  EXPECT_EQ(Unquote("  \"a.b.c\"\n"), "a.b.c");
  EXPECT_EQ(Unquote("\n a.b.c \n"), "a.b.c");
  // Repeated quotes at either end are all removed, not just one pair.
  EXPECT_EQ(Unquote("\"\"x\"\""), "x");
  // The one-hour offset must not shift the result, which is in UTC, and the 999,999,999
  // nanoseconds are dropped rather than rounded up to 22:13:21.
  EXPECT_EQ(ISO(text::Time::FromUnix(1700000000, 999'999'999).WithOffset(3600)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Fragment("did:web:example.test#gx"), "#gx");
  // With two "#" signs the fragment starts at the last one.
  EXPECT_EQ(Fragment("did:web:example.test#a#active"), "#active");
  EXPECT_EQ(Fragment("no-hash"), "no-hash");
}

TEST(ClearingHouseAtTest, TheSameServicesHoweverTheDomainIsWritten) {
  // A scheme, even "http", and a trailing slash are dropped; the resulting addresses use "https"
  // in each case.
  for (std::string_view domain : {"clearing.example.test", "https://clearing.example.test/",
                                  "http://clearing.example.test", "clearing.example.test/"}) {
    SCOPED_TRACE(domain);
    ClearingHouse house = ClearingHouseAt(domain);
    EXPECT_EQ(house.notary, "https://notary.clearing.example.test/v2");
    EXPECT_EQ(house.compliance, "https://compliance.clearing.example.test/v2");
    EXPECT_EQ(house.http.timeout, std::chrono::seconds(90));
  }
}

}  // namespace
}  // namespace quorvane::gaiax
