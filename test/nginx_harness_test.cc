#include "test/nginx_harness.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/handle/openssl.h"
#include "platform/http/http.h"
#include "test/test_ca.h"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kDocument = R"({"id":"did:web:example"})";

http::Request Trusting(const NginxServer& server) {
  http::Request r;
  r.ca_file = server.CaFile();
  r.timeout = std::chrono::seconds(20);
  return r;
}

std::unique_ptr<NginxServer> MustStart(const NginxConfig& config = {}) {
  auto server = NginxServer::Start(config);
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

TEST(NginxServerTest, ServesTheDomainDidDocument) {
  auto server = MustStart();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Did(), text::Sprintf("did:web:127.0.0.1%%3A%d", server->Port()));
  const std::string url = server->PublishDid("", kDocument);
  EXPECT_EQ(url, server->Origin() + "/.well-known/did.json");

  auto got = http::Get(url, Trusting(*server));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, kDocument);
  EXPECT_EQ(got->Header("Content-Type"), "application/json");
}

TEST(NginxServerTest, ServesPathDidDocuments) {
  auto server = MustStart();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Did("user:alice"), text::Sprintf("did:web:127.0.0.1%%3A%d:user:alice", server->Port()));
  const std::string url = server->PublishDid("user:alice", kDocument);
  EXPECT_EQ(url, text::Sprintf("https://127.0.0.1:%d/user/alice/did.json", server->Port()));

  auto got = http::Get(url, Trusting(*server));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, kDocument);
}

TEST(NginxServerTest, MissingDocumentIs404) {
  auto server = MustStart();
  ASSERT_NE(server, nullptr);
  auto got = http::Get(server->Url("/.well-known/did.json"), Trusting(*server));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 404);
}

TEST(NginxServerTest, AccessLogListsEachRequestWithItsHeaders) {
  auto server = MustStart();
  ASSERT_NE(server, nullptr);
  server->PublishDid("", kDocument);
  http::Request with_agent = Trusting(*server);
  with_agent.headers = {{"User-Agent", "probe/1"}, {"Accept", "application/json"}};
  ASSERT_TRUE(http::Get(server->Url("/.well-known/did.json"), with_agent).has_value());
  ASSERT_TRUE(http::Get(server->Url("/absent"), Trusting(*server)).has_value());
  EXPECT_EQ(server->AccessLines(2), (std::vector<std::string>{
                                     R"(GET /.well-known/did.json 200 "probe/1" "application/json")",
                                     R"(GET /absent 404 "-" "*/*")",
                                 }));
}

TEST(NginxServerTest, ExtraLocationsRedirect) {
  auto server = MustStart({.locations = "location = /old/did.json { return 301 /new/did.json; }"});
  ASSERT_NE(server, nullptr);
  server->Publish("/new/did.json", kDocument);
  auto got = http::Get(server->Url("/old/did.json"), Trusting(*server));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, kDocument);
  EXPECT_EQ(got->effective_url, server->Url("/new/did.json"));
}

TEST(NginxServerTest, BadConfigurationFailsWithNginxsReason) {
  auto server = NginxServer::Start({.locations = "no_such_directive on;"});
  ASSERT_FALSE(server.has_value());
  EXPECT_THAT(server.error().Text(), HasSubstr("unknown directive \"no_such_directive\""));
}

TEST(NginxServerTest, StopsWhenDestroyed) {
  auto server = MustStart();
  ASSERT_NE(server, nullptr);
  const std::string url = server->Url("/");
  const std::string ca = server->CaFile();
  server.reset();
  http::Request r;
  r.ca_file = ca;
  r.timeout = std::chrono::seconds(20);
  auto got = http::Get(url, r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<http::ConnectFailed>(got.error()), nullptr) << got.error().Text();
}

// A site gone down refuses connections.
TEST(NginxServerTest, GoneDownRefusesConnections) {
  auto server = MustStart();
  ASSERT_NE(server, nullptr);
  server->PublishDid("", kDocument);
  ASSERT_TRUE(http::Get(server->Url("/.well-known/did.json"), Trusting(*server)).has_value());
  server->GoDown();
  auto got = http::Get(server->Url("/.well-known/did.json"), Trusting(*server));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<http::ConnectFailed>(got.error()), nullptr) << got.error().Text();
}

TEST(TestCaTest, ServerCertificateNamesLoopbackAndChainsToTheCa) {
  auto ca = TestCa::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  auto issued = ca->IssueServer();
  ASSERT_TRUE(issued.has_value()) << issued.error().Text();

  auto read = [](const std::string& pem) {
    handle::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  };
  X509Ptr root = read(ca->CertPem());
  X509Ptr leaf = read(issued->cert_pem);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "example.com", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_issued(root.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_THAT(issued->key_pem, HasSubstr("-----BEGIN PRIVATE KEY-----"));
}

}  // namespace
}  // namespace quorvane::test
