/*
 * Runs the probe against real listeners on the loopback address. HTTPS peers with certificates
 * from a per-test CA cover the leaf facts and verification, while a raw TCP listener that never
 * speaks TLS covers time-outs and early closes. Trust is steered through the SSL_CERT_FILE and
 * SSL_CERT_DIR variables, which the OpenSSL default paths follow.
 */
#include "platform/tlsprobe/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test/https_peer.h"
#include "test/scoped_env.h"
#include "test/test_ca.h"
#include "test/testing.h"

namespace quorvane::tlsprobe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A listener that accepts one connection and then, by choice, keeps it silent or closes it at once.
class RawListener {
 public:
  // Binds to port 0, left by the zeroed address, so the kernel picks a free port, and getsockname
  // then reads it back. Accepting runs on a thread of its own because the test thread is busy in
  // Handshake.
  explicit RawListener(bool close_at_once) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, close_at_once] {
      conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (close_at_once && conn_ >= 0) {
        ::close(conn_);
        conn_ = -1;
      }
    });
  }
  // The shutdown wakes an accept that no client ever reached, so the join cannot hang on it. Only
  // after the join is conn_ read, as the thread writes it without a lock.
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) {
      ::close(conn_);
    }
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each test gets a new CA, with its certificate also written to a file that can serve as the trust
// store.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = test::TestCa::Create("Probe Test CA");
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    ca_ = std::make_unique<test::TestCa>(std::move(*ca));
    ca_file_ = dir_.Write("ca.pem", ca_->CertPem());
  }
  // Gives null after recording a failure, so callers check the pointer themselves. ASSERT macros
  // cannot be used here, since they need a function that returns void.
  std::unique_ptr<test::HttpsPeer> Serve(const test::IssuedCert& cert) {
    auto peer = test::HttpsPeer::Start(cert);
    EXPECT_TRUE(peer.has_value()) << peer.error().Text();
    return peer ? std::move(*peer) : nullptr;
  }
  test::IssuedCert Issue(std::vector<std::string> names, test::Validity validity = {}) {
    auto cert = ca_->IssueServer(names, validity);
    EXPECT_TRUE(cert.has_value()) << cert.error().Text();
    return cert ? *cert : test::IssuedCert{};
  }

  test::TempDir dir_;
  std::unique_ptr<test::TestCa> ca_;
  std::filesystem::path ca_file_;
};

TEST_F(ProbeTest, ConnectOpensOrSaysWhy) {
  auto peer = Serve(Issue(test::kLoopbackNames));
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(Connect("127.0.0.1", peer->Port()).has_value());
  const int closed = test::ClosedPort();
  auto refused = Connect("127.0.0.1", closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), text::Sprintf("connect 127.0.0.1:%d: connection refused", closed));
  // A host name fails while the address is parsed, before any socket is opened.
  EXPECT_THAT(Connect("localhost", closed).error().Text(), HasSubstr("not an IP address"));
}

TEST_F(ProbeTest, GivesTheLeafFactsWithoutVerifying) {
  const auto now = text::Time::Now();
  // DNS names and addresses are mixed on purpose: AltNames must split them into two lists and keep
  // the order in each.
  auto peer = Serve(Issue({"localhost", "127.0.0.1", "::1", "localhost.localdomain"}, {-2h, 48h}));
  ASSERT_NE(peer, nullptr);
  auto leaf = Handshake("127.0.0.1", peer->Port());
  ASSERT_TRUE(leaf.has_value()) << leaf.error().Text();
  EXPECT_EQ(leaf->subject, "CN=localhost");
  EXPECT_EQ(leaf->issuer, "CN=Probe Test CA");
  EXPECT_EQ(leaf->issuer_common_name, "Probe Test CA");
  EXPECT_FALSE(leaf->SelfSigned());
  EXPECT_THAT(leaf->dns_names, ElementsAre("localhost", "localhost.localdomain"));
  EXPECT_THAT(leaf->ip_addresses, ElementsAre("127.0.0.1", "::1"));
  // Issuing happens a little after `now` was taken, so the dates may differ by up to 60 seconds.
  EXPECT_NEAR(static_cast<double>(leaf->not_before.Unix()), static_cast<double>(now.Add(-2h).Unix()), 60);
  EXPECT_NEAR(static_cast<double>(leaf->not_after.Unix()), static_cast<double>(now.Add(48h).Unix()), 60);

  // The default options do not verify, so this certificate is accepted too, and its equal subject
  // and issuer make SelfSigned true.
  auto self = test::TestCa::SelfSignedServer("localhost", test::kLoopbackNames);
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  auto self_peer = Serve(*self);
  ASSERT_NE(self_peer, nullptr);
  auto self_leaf = Handshake("127.0.0.1", self_peer->Port());
  ASSERT_TRUE(self_leaf.has_value()) << self_leaf.error().Text();
  EXPECT_TRUE(self_leaf->SelfSigned());
  EXPECT_EQ(self_leaf->issuer, "CN=localhost");
}

TEST_F(ProbeTest, VerifiesChainDatesAndNameAgainstTheSystemStore) {
  auto self = test::TestCa::SelfSignedServer("localhost", test::kLoopbackNames);
  ASSERT_TRUE(self.has_value());
  const struct {
    std::string name;
    test::IssuedCert cert;
    bool trust_ca;
    std::string want;  // "" for success
  } kCases[] = {
      {"trusted", Issue(test::kLoopbackNames), true, ""},
      {"CA not in the store", Issue(test::kLoopbackNames), false, "certificate verify failed: "},
      {"no localhost name", Issue({"quorvane.test", "127.0.0.1"}), true, "certificate verify failed: "},
      {"expired", Issue(test::kLoopbackNames, {-48h, -24h}), true, "certificate verify failed: certificate has expired"},
      {"self-signed", *self, true, "certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto peer = Serve(c.cert);
    ASSERT_NE(peer, nullptr);
    // Must be set before Handshake, which builds a new context and loads the roots on each call.
    test::ScopedEnv file("SSL_CERT_FILE", c.trust_ca ? ca_file_.c_str() : "/nonexistent/ca.pem");
    // Points at a missing directory, so that the machine's own roots cannot affect a result.
    test::ScopedEnv certs("SSL_CERT_DIR", "/nonexistent");
    auto leaf = Handshake("127.0.0.1", peer->Port(), {.verify = true});
    if (c.want.empty()) {
      EXPECT_TRUE(leaf.has_value()) << leaf.error().Text();
    } else {
      ASSERT_FALSE(leaf.has_value());
      // Two rows leave the reason after the prefix open, so only the start is compared.
      EXPECT_THAT(leaf.error().Text(), StartsWith(c.want));
    }
  }
}

TEST_F(ProbeTest, SilentOrClosingPeerIsAnErrorInTime) {
  // The TCP connection succeeds but no reply to the client's hello ever comes, so the 300 ms run
  // out in the handshake, not in the dialling.
  RawListener silent(false);
  const auto start = std::chrono::steady_clock::now();
  auto slow = Handshake("127.0.0.1", silent.Port(), {.timeout = 300ms});
  ASSERT_FALSE(slow.has_value());
  EXPECT_THAT(slow.error().Text(), HasSubstr("timed out"));
  // A loose bound that leaves room for a slow machine and still catches a wait that ignores the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  RawListener closing(true);
  auto closed = Handshake("127.0.0.1", closing.Port());
  ASSERT_FALSE(closed.has_value());
  // Only the step and address are compared, as the reason depends on how the close shows up in
  // OpenSSL.
  EXPECT_THAT(closed.error().Text(), StartsWith(text::Sprintf("tls handshake with 127.0.0.1:%d: ", closing.Port())));
}

}  // namespace
}  // namespace quorvane::tlsprobe
