/*
 * Checks the header comparison from single values up to the rewritten reply. The first test covers
 * the equality rules, the second which headers are compared and how mismatches look as JSON, and
 * the last two the summary wording and the verdict override. Table-driven cases carry a trace, so
 * a failure names the case it came from.
 */
#include "cmd/quorvane-service/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-service/verdict.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quorvane::service {
namespace {

using ::testing::ElementsAre;

// Subjects ignore white space at the ends only: case and inner spacing still count. Recipients
// ignore order, case, display names, repeats and a trailing comma, but a missing, added or
// replaced address makes them differ.
TEST(SignedHeadersTest, SubjectsAndRecipientsCompareAsPeopleReadThem) {
  EXPECT_TRUE(SubjectsEqual("Q3 figures", "  Q3 figures\t"));
  EXPECT_FALSE(SubjectsEqual("Q3 figures", "q3 figures"));
  EXPECT_FALSE(SubjectsEqual("Q3 figures", "Q3  figures"));
  EXPECT_FALSE(SubjectsEqual("Q3 figures", ""));

  const std::string_view kSigned = "ann@example.org, bob@example.org";
  const struct {
    std::string_view shown;
    bool equal;
  } kCases[] = {
      {"bob@example.org,ann@example.org", true},
      {"Bob <BOB@Example.org> ,  Ann <ann@example.org>", true},
      {"ann@example.org, bob@example.org, ann@example.org", true},
      {"ann@example.org, bob@example.org,", true},
      {"ann@example.org", false},
      {"ann@example.org, bob@example.org, eve@example.org", false},
      {"ann@example.org, eve@example.org", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(RecipientsEqual(kSigned, c.shown), c.equal);
  }
  EXPECT_THAT(AddressSet(" A <a@x.org>, ,b@x.org,a@X.org"), ElementsAre("a@x.org", "b@x.org"));
}

TEST(SignedHeadersTest, OnlyHeadersTheSignatureCarriesAreCompared) {
  // ccRecipients is a number on purpose: the payload has the member, but not as text, so a
  // displayed Cc must not be compared.
  auto payload = json::Parse(R"({"sourceEmail":"ann@example.org","subject":"Q3","toRecipients":"bob@example.org",
                                 "ccRecipients":7})");
  // The payload is dereferenced below, so a failed parse has to end the test here.
  ASSERT_TRUE(payload.has_value());
  // An unset optional means the header is not shown, while an empty subject is shown and differs
  // from "Q3". In "all equal" the sender "x" is not the signed one, yet "from" is listed with no
  // mismatch, since senders are not judged here.
  const struct {
    std::string_view name;
    DisplayedHeaders shown;
    std::vector<std::string> compared;
    std::vector<std::string> mismatched;
  } kCases[] = {
      {"nothing shown", {}, {}, {}},
      {"sender only", {.from = "Ann <ann@example.org>"}, {"from"}, {}},
      {"all equal", {.from = "x", .subject = " Q3 ", .to = "BOB@example.org"}, {"from", "subject", "to"}, {}},
      {"empty subject is a change", {.subject = ""}, {"subject"}, {"subject"}},
      {"cc the signature lacks as text", {.cc = "carl@example.org"}, {}, {}},
      {"subject and to changed",
       {.subject = "Q4", .to = "bob@example.org, eve@example.org"},
       {"subject", "to"},
       {"subject", "to"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HeaderComparison got = CompareSignedHeaders(&*payload, c.shown);
    EXPECT_EQ(got.compared, c.compared);
    std::vector<std::string> fields;
    for (const HeaderMismatch& m : got.mismatches) {
      fields.push_back(m.field);
    }
    // Comparing whole vectors also fixes the order, subject before to.
    EXPECT_EQ(fields, c.mismatched);
  }
  const HeaderComparison changed = CompareSignedHeaders(&*payload, {.subject = "Q4"});
  // The compact text pins the key order field, signed, actual as well as the values.
  EXPECT_EQ(json::WriteCompact(HeaderMismatchesValue(changed.mismatches)),
            R"([{"field":"subject","signed":"Q3","actual":"Q4"}])");
  EXPECT_TRUE(HeaderMismatchesValue({}).is_null());
  // With no payload not even the sender is listed, although the request gives one.
  EXPECT_TRUE(CompareSignedHeaders(nullptr, {.from = "a", .subject = "b"}).compared.empty());
}

TEST(SignedHeadersTest, SummaryNamesTheChangesInByteOrder) {
  // The inputs come in comparison order and the wanted texts in byte order, so the sort is
  // exercised. "from" has no phrase and vanishes from the summary.
  const struct {
    std::vector<std::string> fields;
    std::string_view want;
  } kCases[] = {
      {{}, ""},
      {{"subject"}, "the subject"},
      {{"subject", "to"}, "the To recipients and the subject"},
      {{"subject", "to", "cc"}, "the Cc recipients, the To recipients and the subject"},
      {{"from", "cc"}, "the Cc recipients"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.want));
    std::vector<HeaderMismatch> ms;
    for (const std::string& f : c.fields) {
      // The summary reads only the field name, so the values can stay empty.
      ms.push_back({f, "", ""});
    }
    EXPECT_EQ(MismatchSummary(ms), c.want);
  }
}

TEST(SignedHeadersTest, ChangedHeadersOverrideOnlyAGoodVerdict) {
  const std::vector<HeaderMismatch> changed = {{"to", "a@x.org", "b@x.org"}};
  // None of these badges is among the three that block the override, so each must be replaced,
  // "revoked" included.
  for (std::string_view badge : {"trusted", "unlisted", "trust_unknown", "not_assessed", "revoked"}) {
    SCOPED_TRACE(badge);
    Reply reply{{"badge", json::Value::String(std::string(badge))},
                {"authenticity", json::Value::String("AUTHENTIC")},
                {"binding", json::Value::String("CORROBORATED")},
                {"trust", json::Value::String("TRUSTED")},
                {"verified", json::Value::Bool(true)}};
    ApplyHeaderMismatch(reply, changed);
    EXPECT_EQ(reply["authenticity"].text(), "INCONSISTENT");
    EXPECT_EQ(reply["badge"].text(), "inconsistent");
    EXPECT_EQ(reply["colour"].text(), "red");
    EXPECT_EQ(reply["headline"].text(), "Modified after signing");
    EXPECT_EQ(reply["explanation"].text(),
              "The signature is valid, but the To recipients changed after this email was signed. The sender signed "
              "different values than the ones you are reading.");
    EXPECT_EQ(reply["remediation"].text(),
              "Treat the changed values as unverified. Confirm them with the sender through a separate channel "
              "before acting on this email.");
    // Binding, trust and the verified flag are not part of the override and must come through
    // unchanged.
    EXPECT_EQ(reply["binding"].text(), "CORROBORATED");
    EXPECT_EQ(reply["trust"].text(), "TRUSTED");
    EXPECT_TRUE(reply["verified"].bool_value());
  }
  for (std::string_view badge : {"not_authentic", "inconsistent", "unsigned"}) {
    SCOPED_TRACE(badge);
    // The headline "own" is a marker: it would be lost if the override ran despite the badge.
    Reply reply{{"badge", json::Value::String(std::string(badge))}, {"headline", json::Value::String("own")}};
    ApplyHeaderMismatch(reply, changed);
    EXPECT_EQ(reply["badge"].text(), badge);
    EXPECT_EQ(reply["headline"].text(), "own");
  }
  Reply untouched{{"badge", json::Value::String("trusted")}};
  ApplyHeaderMismatch(untouched, {});
  // Assigning any other member would have added a key, so a size of 1 shows that an empty mismatch
  // list adds nothing.
  EXPECT_EQ(untouched.size(), 1u);
}

}  // namespace
}  // namespace quorvane::service
