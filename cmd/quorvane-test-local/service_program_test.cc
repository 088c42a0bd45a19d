// quorvane-test-local as an administrator runs it against the built service: in a temporary home with a
// published profile, the certificate the installer gave or the one the service made itself, the service
// stopped, and an impostor on the service's port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/quorvane-test-local/test_local_fixture.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"

namespace quorvane::testlocal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ServiceRunTest : public TestLocalFixture {
 protected:
  void SetUp() override {
    TestLocalFixture::SetUp();
    InstallOne({}, "off");
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Stderr();
    }
  }
  test::RunResult RunAgainstService(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = Ports(service_->ApiPort(), service_->StaticPort());
    args.insert(args.end(), extra.begin(), extra.end());
    return RunClient(args);
  }

  std::unique_ptr<test::ServiceProcess> service_;
};

TEST_F(ServiceRunTest, TrustedCertificatePassesEverythingAndLeavesNoTrace) {
  UseCertificate(Issue());
  service_ = StartService();
  // A link planted where the verify step once wrote its files must not be followed.
  const fs::path target = tmp_.Write("target.txt", "keep me\n");
  fs::create_symlink(target, client_tmp_ / "quorvane-api-test.txt");

  auto run = RunAgainstService();
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(Rows(run.stdout_text), ElementsAreArray(AllPass(kAllTests)));
  EXPECT_THAT(Plain(run.stdout_text), HasSubstr("\n✓ All tests passed!\n"));
  EXPECT_THAT(Block(run.stdout_text, "TLS Certificate"), HasSubstr("✓ Valid until "));
  EXPECT_THAT(Block(run.stdout_text, "TLS Certificate"), HasSubstr("(90 days left)"));
  EXPECT_THAT(Block(run.stdout_text, "Health Check"),
              HasSubstr("ℹ Auth token loaded from " + (home_.Path() / "session-token").native()));
  EXPECT_THAT(Block(run.stdout_text, "Verify Signed File"), HasSubstr("ℹ Got .vrfy from static server: https://localhost:"));
  EXPECT_THAT(Block(run.stdout_text, "Verify Signed File"),
              HasSubstr("ℹ   Signer: " + nginx_->Did() + "#active\n"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("withheld")));

  EXPECT_EQ(ReadFile(target), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(client_tmp_ / "quorvane-api-test.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(client_tmp_)) {
    left.push_back(e.path().filename().native());
  }
  EXPECT_THAT(left, ElementsAre("quorvane-api-test.txt"));
  // The DNS checks of the verification asked the resolver the environment names, as the service's do.
  EXPECT_THAT(dns_.Queries(), Not(IsEmpty()));
}

// A fresh installation: the service makes its own certificate in the home, which is what this client trusts
// for the local service. Everything passes, and the certificate test names the exact file that browsers and
// the system store still need.
TEST_F(ServiceRunTest, GeneratedSelfSignedCertificateIsTrustedForTheLocalService) {
  service_ = StartService();  // no certificate anywhere: the service makes its own in the home
  const fs::path own = home_.Path() / "localhost.crt";
  ASSERT_TRUE(fs::exists(own));
  auto run = RunAgainstService();
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  // Signing and cleanup passed: the token went to the service, whose certificate is the home's own.
  EXPECT_THAT(Rows(run.stdout_text), ElementsAreArray(AllPass(kAllTests)));
  const std::string tls = Block(run.stdout_text, "TLS Certificate");
  EXPECT_THAT(tls, HasSubstr("✓ Cert is this home's own " + own.native() + " — trusted here for the local service\n"
                             "  ℹ Not in the OS store (certificate verify failed: self-signed certificate): browsers "
                             "and mail clients refuse it\n"
                             "  ℹ To trust it: sudo cp " + own.native() +
                             " /usr/local/share/ca-certificates/quorvane-localhost.crt\n"
                             "  ℹ      && sudo update-ca-certificates (browsers keep their own stores: import it there "
                             "too)\n"));
  EXPECT_THAT(tls, Not(HasSubstr("ProgramFiles")));
  EXPECT_THAT(tls, HasSubstr("✓ SAN covers localhost  (DNS=[localhost localhost.localdomain] IP=[127.0.0.1 ::1])"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("withheld")));
  EXPECT_THAT(Plain(run.stdout_text), HasSubstr("\n✓ All tests passed!\n"));
}

// An identity not published yet: the client's verification and the service's follow one rule, falling back
// on the home's did.json, and both say that copy is what they used.
TEST_F(ServiceRunTest, AnUnpublishedIdentityVerifiesFromTheHomesCopyInBoth) {
  home_.Write("did.json", test::DocumentText(nginx_->Did(), profiles_));
  fs::remove(nginx_->DocRoot() / ".well-known" / "did.json");
  UseCertificate(Issue());
  service_ = StartService();

  // The published document's own test fails, as it should; every other passes.
  auto run = RunAgainstService({"-no-key-match"});
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  const std::string verify = Block(run.stdout_text, "Verify Signed File");
  EXPECT_THAT(verify, HasSubstr("✓ Verification PASSED"));
  EXPECT_THAT(verify, HasSubstr("ℹ   DID document: the local copy " + (home_.Path() / "did.json").native() +
                                " (the published one could not be fetched)\n"));

  // The service answers the same for a document signed here.
  auto signed_run = Sign({doc_.native(), "--local", "--no-timestamp"});
  ASSERT_EQ(signed_run.exit_status, 0) << signed_run.stderr_text;
  const std::string body = R"({"filename":"contract.pdf","file_content":")" + text::Base64Encode(ReadFile(doc_)) +
                           R"(","signature":)" + ReadFile(Sidecar()) + "}";
  auto res = test::Fetch(*service_, "POST", service_->ApiUrl("/verify-attachment"),
                         {{"Authorization", "Bearer " + home_.Read("session-token")},
                          {"Content-Type", "application/json"}},
                         body);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(R"("verified":true)"));
  EXPECT_THAT(res->body, HasSubstr("it was taken from the local copy"));
}

TEST_F(ServiceRunTest, StoppedServiceGivesFiveRows) {
  const int api = test::ClosedPort();
  auto run = RunClient(Ports(api, test::ClosedPort()));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(Rows(run.stdout_text), ElementsAre(Row{"LOCAL_CONFIG", "PASS"}, Row{"KEY_MATCH", "PASS"},
                                                 Row{"PORTS", "FAIL"}, Row{"TLS_CERT", "FAIL"},
                                                 Row{"HEALTH", "FAIL"}));
  const std::string out = Plain(run.stdout_text);
  EXPECT_THAT(out, HasSubstr(text::Sprintf("✗ Cannot establish TLS connection to 127.0.0.1:%d: ", api)));
  EXPECT_THAT(out, HasSubstr("\nAPI not responding — skipping endpoint tests\n  Start service: quorvane-service run\n"
                             "  Or under systemd: 'quorvane-service install' says how to set it up\n"));
  EXPECT_THAT(out, Not(HasSubstr("net start")));
  EXPECT_THAT(out, HasSubstr("  Total: 5  Passed: 2  Failed: 3\n"));
  EXPECT_THAT(out, Not(HasSubstr("[TEST] Sign")));
}

TEST_F(ServiceRunTest, TokenFromTheFileOrElseFromTheEndpoint) {
  UseCertificate(Issue());
  service_ = StartService();
  home_.Write("session-token", " \n\t ");
  auto run = RunAgainstService();
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  EXPECT_THAT(Block(run.stdout_text, "Health Check"), HasSubstr("ℹ Auth token loaded from /auth-token endpoint\n"));
}

TEST_F(ServiceRunTest, WithoutAStagedUrlTheSidecarComesFromTheReply) {
  // The staging directory is not private, so the service answers with the content alone.
  const fs::path staging = home_.UserHome() / ("Quorvane-" + std::to_string(::geteuid()));
  fs::create_directories(staging);
  fs::permissions(staging, fs::perms(0755));
  UseCertificate(Issue());
  service_ = StartService();
  auto run = RunAgainstService({"-no-key-match"});
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  EXPECT_THAT(Block(run.stdout_text, "Sign Test File"), HasSubstr("ℹ   URL: \n"));
  EXPECT_THAT(Block(run.stdout_text, "Verify Signed File"), HasSubstr("ℹ Got .vrfy from base64 in sign response\n"));
  EXPECT_THAT(Block(run.stdout_text, "Verify Signed File"), HasSubstr("✓ Verification PASSED"));
  EXPECT_THAT(Plain(run.stdout_text), HasSubstr("ℹ Skipping key_match (--no-key-match)\n"));
  EXPECT_THAT(Plain(run.stdout_text), HasSubstr("  Total: 10  Passed: 10  Failed: 0\n"));
  EXPECT_THAT(Rows(run.stdout_text), Not(::testing::Contains(::testing::Key("KEY_MATCH"))));
}

// HeldPort binds a free port of 127.0.0.1 without listening: connections to it are refused, and no other
// process can take it meanwhile.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int fd = -1;
  int port = 0;
};

// Whatever answers on the service's port with a certificate that is neither trusted nor the home's own
// gets the POSTs, but never the session token: on 127.0.0.1 while the service is away, or on [::1], which
// the service leaves free (it binds 127.0.0.1 only) and where "localhost" may lead.
TEST_F(ServiceRunTest, ImpostorNeverGetsTheToken) {
  const std::string token(64, 'a');
  home_.Write("session-token", token);
  auto other = test::TestCa::Create("Impostor CA");
  ASSERT_TRUE(other.has_value());
  auto cert = other->IssueServer();
  ASSERT_TRUE(cert.has_value());
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // On [::1] the same port of 127.0.0.1 is held, bound but not listening, so that nothing answers there.
    const HeldPort held;
    auto impostor = test::HttpsPeer::Start(*cert, nullptr, {.host = host, .port = host == "::1" ? held.port : 0});
    if (!impostor && host == "::1") {
      std::cerr << "no IPv6 loopback here: " << impostor.error().Text() << "\n";
      continue;
    }
    ASSERT_TRUE(impostor.has_value()) << impostor.error().Text();
    auto run = RunClient(Ports((*impostor)->Port(), test::ClosedPort()));
    EXPECT_EQ(run.exit_status, 1);

    int posts = 0;
    for (const test::SeenRequest& seen : (*impostor)->Requests()) {
      SCOPED_TRACE(seen.request.method + " " + seen.request.path);
      EXPECT_FALSE(seen.request.headers.Has("Authorization"));
      EXPECT_THAT(seen.request.target + seen.body, Not(HasSubstr(token)));
      posts += seen.request.method == "POST" ? 1 : 0;
    }
    EXPECT_EQ(posts, 2);  // sign and cleanup, each without the token
    for (std::string_view test : {"Sign Test File", "Cleanup"}) {
      EXPECT_THAT(Block(run.stdout_text, test),
                  HasSubstr(text::Sprintf("ℹ Session token withheld: the certificate on localhost:%d is neither "
                                          "trusted for localhost nor %s (",
                                          (*impostor)->Port(), (home_.Path() / "localhost.crt").native())))
          << test;
    }
    EXPECT_THAT(run.stdout_text, Not(HasSubstr(token)));
  }
}

}  // namespace
}  // namespace quorvane::testlocal
