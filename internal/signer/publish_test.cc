// VerifyDIDPublished against a DID document that a real nginx serves over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/signer/signer.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::signer {
namespace {

using ::testing::StartsWith;

class PublishedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::NginxServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    nginx_ = std::move(*started);
    ca_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", nginx_->CaFile().c_str());
  }

  // Install writes one profile of `did` and config.json.
  test::ProfileKeys Install(const std::string& did, std::string_view key_id = "active") {
    auto p = test::WriteProfile(home_.Path(), {.name = "acme", .did = did, .key_id = std::string(key_id)});
    EXPECT_TRUE(p.has_value());
    config::Config c = test::ConfigOf({*p}, "acme");
    EXPECT_TRUE(config::Save(c, config::ConfigPath()).has_value());
    return *p;
  }

  test::TempHome home_;
  test::ScopedEnv env_home_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv env_user_{"HOME", home_.UserHome().c_str()};
  std::unique_ptr<test::NginxServer> nginx_;
  std::unique_ptr<test::ScopedEnv> ca_;
};

TEST_F(PublishedTest, FindsTheKeyInThePublishedDocument) {
  const auto profile = Install(nginx_->Did());
  nginx_->PublishDid("", test::DocumentText(nginx_->Did(), {profile}));
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  auto doc = signer->VerifyDIDPublished();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(doc->id, nginx_->Did());
}

// The published document must carry this profile's own key under its key id: a missing id and an id whose
// method holds another key both fail, each with its own message and the same advice.
TEST_F(PublishedTest, AKeyMissingFromTheDocumentOrNotThisProfilesIsNamed) {
  const auto other = test::WriteProfile(home_.Path(), {.name = "old", .did = nginx_->Did(), .key_id = "old"});
  ASSERT_TRUE(other.has_value());
  const auto stale = test::WriteProfile(home_.Path(), {.name = "stale", .did = nginx_->Did(), .key_id = "new"});
  ASSERT_TRUE(stale.has_value());
  Install(nginx_->Did(), "new");
  const struct {
    std::string_view name;
    test::ProfileKeys published;
    std::string want;
  } kCases[] = {
      {"no method of the key id", *other, "key 'new' not found in published DID document for " + nginx_->Did() + "."},
      {"the key id with another key", *stale,
       "key 'new' in the published DID document for " + nginx_->Did() + " is not this profile's signing key."},
  };
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    nginx_->PublishDid("", test::DocumentText(nginx_->Did(), {c.published}));
    auto doc = signer->VerifyDIDPublished();
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), c.want + "\nEnsure the DID document is updated and deployed.");
    EXPECT_EQ(doc.error().Cause(), nullptr);
  }
}

// Without the network the home's did.json still answers the resolution, but it is not what verifiers see:
// the check fails and says where the document came from.
TEST_F(PublishedTest, WithoutTheNetworkTheHomesDidJsonIsNoPublication) {
  const std::string port = std::to_string(test::ClosedPort());
  const std::string did = "did:web:127.0.0.1%3A" + port;
  const auto profile = Install(did);
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  auto unresolved = signer->VerifyDIDPublished();
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_THAT(unresolved.error().Text(), StartsWith("could not resolve DID: " + did));

  home_.Write("did.json", test::DocumentText(did, {profile}));
  auto local = signer->VerifyDIDPublished();
  ASSERT_FALSE(local.has_value());
  EXPECT_THAT(local.error().Text(),
              StartsWith("DID document for " + did + " could not be fetched from https://127.0.0.1:" + port +
                         "/.well-known/did.json: "));
  EXPECT_THAT(local.error().Text(),
              ::testing::EndsWith("\nOnly the local copy " + (home_.Path() / "did.json").native() +
                                  " answered. Ensure the DID document is updated and deployed."));
}

}  // namespace
}  // namespace quorvane::signer
