// What the re-enrolment guard learns of a published document, against the enrolment-service double: only an
// answer that there is none counts as nothing published; an answer that cannot be read is a document that
// could not be checked.
#include "internal/setup/reenrolment_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/didcore/document.h"
#include "test/enrolment_double.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::EnrolAnswer;
using test::EnrolRoute;

constexpr std::string_view kGuardBusiness = "b-1";
constexpr std::string_view kGuardOrgToken = "qvd_org_token";
constexpr std::string_view kOrgDID = "did:web:example.test";

std::string Document(std::string_view did) {
  didcore::DIDDocument doc{.id = std::string(did)};
  doc.verification_method = std::vector<didcore::VerificationMethod>{
      {.id = std::string(did) + "#active", .type = "Ed25519VerificationKey2020"}};
  return didcore::MarshalDIDDocument(doc, false);
}

class PublishedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::EnrolmentDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    service_ = std::move(*started);
    url_.emplace("QUORVANE_API_URL", service_->Url().c_str());
    ca_.emplace("SSL_CERT_FILE", service_->CaFile().c_str());
    service_->AddBusiness({.uuid = std::string(kGuardBusiness), .token = std::string(kGuardOrgToken), .name = "Example",
                           .org_did = std::string(kOrgDID), .domain = "example.test"});
  }

  std::unique_ptr<test::EnrolmentDouble> service_;
  test::TempDir home_;
  test::ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv no_snapshots_{"QUORVANE_CACHE_MAX_AGE", "0"};
  std::optional<test::ScopedEnv> url_;
  std::optional<test::ScopedEnv> ca_;
};

// The cases: what the service answers for the organisation's document, and whether that is a document, none,
// or one that could not be checked (with a piece of the reason).
TEST_F(PublishedTest, ABusinessDocumentIsNoneOnlyWhenTheServiceSaysSo) {
  APIClient client = NewAPIClient("unused.example", kGuardOrgToken);
  client.timeout = 300ms;  // a held answer is a time-out here
  const struct {
    std::string name;
    std::optional<EnrolAnswer> answer;  // none: the double's state, which holds no document
    std::string unreadable;             // empty: readable
    bool document = false;
  } kCases[] = {
      {"nothing stored: 404", std::nullopt, ""},
      {"the document", EnrolAnswer::Json(200, Document(kOrgDID)), "", true},
      {"503", EnrolAnswer::Reason(503, "busy"), "API error 503 GET"},
      {"held past the time-out", EnrolAnswer::Hold(), "HTTP request failed"},
      {"an id that is no text", EnrolAnswer::Json(200, R"({"id":5})"), "failed to parse API response"},
      {"an empty 200", EnrolAnswer::Empty(200), "the enrolment service's copy is of \"\""},
      {"another DID's document", EnrolAnswer::Json(200, Document("did:web:other.test")),
       "the enrolment service's copy is of \"did:web:other.test\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      service_->ScriptOnce(EnrolRoute::kPullDocument, *c.answer);
    }
    const Published looked = PublishedBusiness(client, kGuardBusiness, kOrgDID);
    service_->Release();
    if (!c.unreadable.empty()) {
      ASSERT_FALSE(looked.has_value());
      EXPECT_THAT(looked.error().Text(), HasSubstr(c.unreadable));
      continue;
    }
    ASSERT_TRUE(looked.has_value()) << looked.error().Text();
    EXPECT_EQ(looked->has_value(), c.document);
  }
}

// A professional's document lies at its DID's own host (here the double's, which answers every path it does
// not know 404): a 404, a 410 or a host nobody listens on publish nothing; anything else could not be checked.
TEST_F(PublishedTest, AProfessionalDocumentIsNoneOnlyWhenItsHostSaysSoOrCannotBeReached) {
  const std::string did = "did:web:127.0.0.1%3A" + std::to_string(service_->Port()) + ":user:u-1";
  const struct {
    std::string name;
    std::optional<EnrolAnswer> answer;
    std::string unreadable;
    bool document = false;
  } kCases[] = {
      {"404", std::nullopt, ""},
      {"410", EnrolAnswer::Reason(410, "gone"), ""},
      {"the document", EnrolAnswer::Json(200, Document(did)), "", true},
      {"503", EnrolAnswer::Reason(503, "busy"), "HTTP 503 fetching https://127.0.0.1:"},
      {"an id that is no text", EnrolAnswer::Json(200, R"({"id":5})"), "failed to parse DID document"},
      {"another DID's document", EnrolAnswer::Json(200, Document("did:web:other.test")),
       "the document served for it is did:web:other.test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      service_->ScriptOnce(EnrolRoute::kUnknown, *c.answer);
    }
    const Published looked = PublishedProfessional(did);
    if (!c.unreadable.empty()) {
      ASSERT_FALSE(looked.has_value());
      EXPECT_THAT(looked.error().Text(), HasSubstr(c.unreadable));
      continue;
    }
    ASSERT_TRUE(looked.has_value()) << looked.error().Text();
    EXPECT_EQ(looked->has_value(), c.document);
  }
  // Nothing listens on port 1: no connection can be made, so nothing is published there.
  const Published closed = PublishedProfessional("did:web:127.0.0.1%3A1:user:u-1");
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_FALSE(closed->has_value());
}

}  // namespace
}  // namespace quorvane::setup
