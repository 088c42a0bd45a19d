/*
 * Runs the document upload against a local double of the enrolment service and checks both what
 * the caller is told and what the service received. The fixture starts the double, points the
 * client at it through environment variables and registers one business and one professional with
 * their tokens. Each test then puts the companion files it needs in a temporary folder, uploads,
 * and compares the returned states with the requests the double recorded.
 */
#include "internal/setup/document_upload.h"

#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/enrolment_double.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;
using State = FilePushed::State;

constexpr std::string_view kBusiness = "b-1";
constexpr std::string_view kOrgToken = "qvd_org_token";
constexpr std::string_view kUser = "pat";
constexpr std::string_view kUserToken = "qvi_pro_token";
constexpr std::string_view kDocument = R"({"id":"did:web:example.test:public:sales"})";

class PushDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::EnrolmentDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    service_ = std::move(*started);
    // Set after the double has started, because its address and CA file are read from the running
    // service.
    url_.emplace("QUORVANE_API_URL", service_->Url().c_str());
    ca_.emplace("SSL_CERT_FILE", service_->CaFile().c_str());
    service_->AddBusiness({.uuid = std::string(kBusiness), .token = std::string(kOrgToken),
                           .org_did = "did:web:example.test"});
    service_->AddProfessional({.uuid = std::string(kUser), .token = std::string(kUserToken)});
  }

  void Write(const fs::path& path, std::string_view bytes) const {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  DocumentUpload Individual(std::string bytes) const {
    // No did.json is written at this path: the document comes from `bytes`, and the path serves to
    // find the companions beside it.
    return {.name = std::string(kUser), .individual = true, .bytes = std::move(bytes), .path = dir_.Path() / "did.json"};
  }

  std::vector<std::string> UserFilesAsked() const {
    std::vector<std::string> files;
    for (const test::EnrolRequest& request : service_->Requests(test::EnrolRoute::kPushUserFile)) {
      // The last route parameter is taken as the file name. A request without parameters becomes
      // an empty string, which fails the comparison in the test instead of calling back() on an
      // empty vector.
      files.push_back(request.params.empty() ? "" : request.params.back());
    }
    return files;
  }

  // Members are destroyed in reverse order, so the environment overrides go before the service
  // they point to, and the temporary folder goes last.
  test::TempDir dir_;
  std::unique_ptr<test::EnrolmentDouble> service_;
  std::optional<test::ScopedEnv> url_;
  std::optional<test::ScopedEnv> ca_;
};

// A professional's companions go up after the document, each as it lies on disk; one that is not there is
// absent, not a failure.
TEST_F(PushDocumentTest, IndividualFilesGoUpInOrderAndAMissingHistoryIsAbsent) {
  Write(dir_.Path() / "did.json.vrfy", "sidecar bytes");
  // The host named here plays no part in the test, which relies on QUORVANE_API_URL from SetUp to
  // reach the double.
  const DocumentPushed pushed =
      PushDocument(NewAPIClient("unused.test", kUserToken), Individual(std::string(kDocument)));
  ASSERT_TRUE(pushed.document.has_value()) << pushed.document.error().Text();
  EXPECT_EQ(pushed.sidecar.state, State::kPushed);
  EXPECT_EQ(pushed.history.state, State::kAbsent);
  EXPECT_THAT(UserFilesAsked(), ::testing::ElementsAre("did.json", "did.json.vrfy"));
  EXPECT_EQ(service_->UserFile(std::string(kUser), "did.json"), std::string(kDocument));
  EXPECT_EQ(service_->UserFile(std::string(kUser), "did.json.vrfy"), "sidecar bytes");
}

// A refused document stops there: no companion goes up beside a document the service does not hold.
TEST_F(PushDocumentTest, RefusedDocumentTriesNoCompanion) {
  // Both companions are present on disk, so a state of kNotTried can come from the refusal alone
  // and not from a missing file.
  Write(dir_.Path() / "did.json.vrfy", "sidecar bytes");
  Write(dir_.Path() / "did.json.vrfy.log", "[]");
  service_->Script(test::EnrolRoute::kPushUserFile, test::EnrolAnswer::Reason(403, "forbidden"));
  const DocumentPushed pushed =
      PushDocument(NewAPIClient("unused.test", kUserToken), Individual(std::string(kDocument)));
  EXPECT_FALSE(pushed.document.has_value());
  EXPECT_EQ(pushed.sidecar.state, State::kNotTried);
  EXPECT_EQ(pushed.history.state, State::kNotTried);
  // The double records the refused request too, so one entry shows that the document was tried and
  // nothing after it.
  EXPECT_THAT(UserFilesAsked(), ::testing::ElementsAre("did.json"));
}

// A business document goes to the account under the name given, as the document record.
TEST_F(PushDocumentTest, BusinessDocumentGoesUpUnderItsName) {
  auto document = didcore::ParseDIDDocument(kDocument);
  ASSERT_TRUE(document.has_value()) << document.error().Text();
  const DocumentPushed pushed =
      PushDocument(NewAPIClient("unused.test", kOrgToken),
                   {.name = "public/sales", .customer_id = std::string(kBusiness), .document = *document});
  ASSERT_TRUE(pushed.document.has_value()) << pushed.document.error().Text();
  EXPECT_EQ(pushed.sidecar.state, State::kNotTried);
  EXPECT_TRUE(service_->Document(std::string(kBusiness), "public/sales").has_value());
  EXPECT_TRUE(service_->Requests(test::EnrolRoute::kPushUserFile).empty());
}

}  // namespace
}  // namespace quorvane::setup
