// The client against a real TLS peer: nginx with a certificate of the test CA.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/test_server.h"
#include "test/scoped_env.h"
#include "test/nginx_harness.h"
#include "test/temp_dir.h"

namespace quorvane::http {
namespace {

// Runs the client's Get against a live nginx over TLS and checks which peers it accepts, which
// redirects it follows and what its errors say. One nginx and one plain-http peer serve the whole
// suite; each test then varies only the Request and the SSL_CERT_FILE and SSL_CERT_DIR variables.
// Those settings reach curl through Configure, and a failed handshake comes back as TlsFailed from
// TransferError. Tests that rely on the default trust store clear both variables first, so that
// the machine's environment cannot decide the outcome.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, and Transfer takes an empty
  // pinned_cert_pem as no pin at all.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using ::testing::HasSubstr;
using test::ScopedEnv;

// The peers live as long as the suite, not one test, so whatever a test publishes or records stays
// visible to the tests after it.
class TlsTest : public ::testing::Test {
 protected:
  // The plain peer has to start first: its port is picked at run time and is written into the
  // nginx configuration as the target of /to-loopback.
  static void SetUpTestSuite() {
    plain_ = new testpeer::TestServer();
    auto started = test::NginxServer::Start({.locations = text::Sprintf(R"(
    location = /to-plain { return 301 http://example.invalid/x; }
    location = /to-loopback { return 302 %s; }
    location = /to-self { return 302 /hello.txt; }
    location = /to-elsewhere { return 302 https://example.invalid/x; }
)",
                                                                          plain_->Url("/hello"))});
    // A failed assertion returns from here with nginx_ still null, which is what SetUp looks for.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    nginx_ = started->release();
    nginx_->Publish("/hello.txt", "hello over tls\n");
  }
  // Also runs after a failed start, when nginx_ is null and its delete does nothing.
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete plain_;
    plain_ = nullptr;
  }
  // Test bodies use nginx_ without a check, so each one depends on this skip.
  void SetUp() override {
    if (nginx_ == nullptr) {
      GTEST_SKIP() << "nginx did not start";
    }
  }

  // Needs a started nginx_. Only the trust store and the time limit are set; loopback http,
  // pinning and unverified TLS stay at their defaults, and a test that wants them sets them
  // itself.
  static Request Trusting() {
    Request r;
    r.ca_file = nginx_->CaFile();
    r.timeout = std::chrono::seconds(20);
    return r;
  }

  static inline testpeer::TestServer* plain_ = nullptr;
  static inline test::NginxServer* nginx_ = nullptr;
};

TEST_F(TlsTest, TrustsTheCaFileOfTheRequest) {
  auto got = Get(nginx_->Url("/hello.txt"), Trusting());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello over tls\n");
}

TEST_F(TlsTest, UnknownCaFailsVerification) {
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  // With no ca_file and neither variable set, Configure names no store, so curl falls back on its
  // own, which lacks the test CA.
  Request r;
  r.timeout = std::chrono::seconds(20);
  auto got = Get(nginx_->Url("/hello.txt"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<TlsFailed>(got.error()), nullptr) << got.error().Text();
  // Only the prefix that TransferError adds is compared, because the reason after it is the TLS
  // library's wording.
  EXPECT_THAT(got.error().Text(), HasSubstr(text::Sprintf("tls with 127.0.0.1:%d: ", nginx_->Port())));
}

TEST_F(TlsTest, TakesTheTrustStoreFromSslCertFile) {
  ScopedEnv file("SSL_CERT_FILE", nginx_->CaFile().c_str());
  // ca_file stays empty because a filled one would win over SSL_CERT_FILE in Configure.
  Request r;
  r.timeout = std::chrono::seconds(20);
  auto got = Get(nginx_->Url("/hello.txt"), r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
}

TEST_F(TlsTest, TakesTheTrustStoreFromSslCertDir) {
  // A hashed directory as c_rehash makes it: <subject hash>.0 holds the CA.
  test::TempDir certs;
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(nginx_->CaFile().c_str(), "r"), &std::fclose);
  ASSERT_NE(in, nullptr);
  test::X509Ptr ca(PEM_read_X509(in.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(ca, nullptr);
  const std::string ca_pem = FileText(nginx_->CaFile());
  // OpenSSL finds a CA in a directory by file name: eight hex digits of the subject hash, then a
  // counter from 0 for equal hashes. A hash of 0x1a2b gives 00001a2b.0.
  certs.Write(text::Sprintf("%08x.0", X509_subject_name_hash(ca.get())), ca_pem);
  ScopedEnv file("SSL_CERT_FILE", nullptr);  // curl's own bundle, without the test CA
  ScopedEnv dir("SSL_CERT_DIR", certs.Path().c_str());
  Request r;
  r.timeout = std::chrono::seconds(20);
  auto got = Get(nginx_->Url("/hello.txt"), r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
}

TEST_F(TlsTest, RedirectOnTheSameServerIsFollowed) {
  auto got = Get(nginx_->Url("/to-self"), Trusting());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  // The URL is that of the last hop, made absolute from the relative Location that nginx was
  // given.
  EXPECT_EQ(got->effective_url, nginx_->Url("/hello.txt"));
}

TEST_F(TlsTest, DowngradeToPlainHttpIsRefused) {
  Request r = Trusting();
  r.allow_loopback_http = true;  // not enough: the target is not loopback
  auto got = Get(nginx_->Url("/to-plain"), r);
  ASSERT_FALSE(got.has_value());
  // The exact text shows that the redirect rule refused it, not a failed lookup of a host that
  // cannot resolve.
  EXPECT_EQ(got.error().Text(), R"(redirect to "http://example.invalid/x" refused: not https)");
}

TEST_F(TlsTest, DowngradeToLoopbackHttpOnlyWhenAllowed) {
  auto refused = Get(nginx_->Url("/to-loopback"), Trusting());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            text::Sprintf(R"(redirect to "%s" refused: not https)", plain_->Url("/hello")));

  // The same redirect now passes, so the flag alone makes the difference.
  Request r = Trusting();
  r.allow_loopback_http = true;
  auto allowed = Get(nginx_->Url("/to-loopback"), r);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  EXPECT_EQ(allowed->body, "hello");
  EXPECT_EQ(allowed->effective_url, plain_->Url("/hello"));
}

// A certificate pinned on disk stands in for a trusted root, and only that very certificate.
TEST_F(TlsTest, PinnedCertificateStandsInForATrustedRoot) {
  test::TempDir dir;
  auto other = test::WriteTestTls(dir.Path());
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv certs("SSL_CERT_DIR", nullptr);
  // An empty ca_file leaves the test CA untrusted, so VerifyOrPinned falls through to comparing
  // the leaf with the pin. The other CA's root fails there because a pin is never used as an
  // issuer. In the last row the chain verifies first, so the pin that does not match is never
  // compared.
  const struct {
    std::string name;
    std::string ca_file;
    std::string pinned;
    bool ok;
  } kCases[] = {
      {"the server's own certificate", "", nginx_->CertFile(), true},
      {"another certificate", "", other->cert_file, false},
      {"another CA's root", "", other->ca_file, false},
      {"another certificate, chain trusted", nginx_->CaFile(), other->cert_file, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.timeout = std::chrono::seconds(20);
    r.ca_file = c.ca_file;
    r.pinned_cert_pem = FileText(c.pinned);
    auto got = Get(nginx_->Url("/hello.txt"), r);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->body, "hello over tls\n");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(errors::Find<TlsFailed>(got.error()), nullptr) << got.error().Text();
    }
  }
  // ParsePinned fails before a curl handle exists, so this error comes without any connection.
  Request no_certificate;
  no_certificate.pinned_cert_pem = "not a certificate\n";
  auto got = Get(nginx_->Url("/hello.txt"), no_certificate);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("no certificate in the pinned PEM text"));
}

// TLS sessions are shared between requests so that a later connection resumes; a session made under one
// trust setting must never let a request with another skip its own check.
TEST_F(TlsTest, SharedSessionsServeOnlyRequestsOfTheSameTrust) {
  test::TempDir dir;
  auto other = test::WriteTestTls(dir.Path());
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv certs("SSL_CERT_DIR", nullptr);
  Request unverified_req;
  unverified_req.timeout = std::chrono::seconds(20);
  unverified_req.unverified_loopback_tls = true;
  const Request& unverified = unverified_req;
  Request other_ca = Trusting();
  // Replaces the test CA rather than adding to it, so nginx's chain has no trusted root here.
  other_ca.ca_file = other->ca_file;
  Request pinned_other;
  pinned_other.timeout = std::chrono::seconds(20);
  pinned_other.pinned_cert_pem = FileText(other->cert_file);
  // The second round repeats the checks once sessions from both openers may already be cached.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Request trusted = Trusting();
    // Each opener succeeds and may leave behind a session and, as Run keeps its multi handle per
    // thread, an open connection. The two requests after it must fail all the same, which makes
    // eight refusals over both rounds.
    for (const Request* opener : {&unverified, &trusted}) {
      ASSERT_TRUE(Get(nginx_->Url("/hello.txt"), *opener).has_value());
      for (const Request* r : {&other_ca, &pinned_other}) {
        auto got = Get(nginx_->Url("/hello.txt"), *r);
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(errors::Find<TlsFailed>(got.error()), nullptr) << got.error().Text();
      }
    }
  }
}

TEST_F(TlsTest, UnverifiedOnlyToLoopbackAndNeverWithAuthorization) {
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv certs("SSL_CERT_DIR", nullptr);
  Request r;
  r.timeout = std::chrono::seconds(20);
  r.unverified_loopback_tls = true;
  auto got = Get(nginx_->Url("/hello.txt"), r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->body, "hello over tls\n");
  // The host name counts as loopback as well as the address does.
  auto by_name = Get(text::Sprintf("https://localhost:%d/hello.txt", nginx_->Port()), r);
  ASSERT_TRUE(by_name.has_value()) << by_name.error().Text();

  // The first hop is allowed, so the loopback rule has to be applied again to the redirect's
  // target.
  auto away = Get(nginx_->Url("/to-elsewhere"), r);
  ASSERT_FALSE(away.has_value());
  EXPECT_NE(errors::Find<RedirectRefused>(away.error()), nullptr) << away.error().Text();
  EXPECT_THAT(away.error().Text(), HasSubstr("not a loopback host"));

  auto remote = Get("https://example.invalid/x", r);
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().Text(),
            "request to https://example.invalid:443 refused: unverified TLS only to a loopback host");

  Request with_token = r;
  // The lower-case name checks that the header is recognised whatever its case.
  with_token.headers = {{"authorization", "Bearer secret-token"}};
  auto token = Get(nginx_->Url("/hello.txt"), with_token);
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().Text(), HasSubstr("Authorization is never sent to an unverified peer"));
  // Error text may end up in logs, so it must not repeat the header's value.
  EXPECT_THAT(token.error().Text(), ::testing::Not(HasSubstr("secret-token")));
}

}  // namespace
}  // namespace quorvane::http
