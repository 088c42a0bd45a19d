// A workstation for quorvane-test-local's tests: ProgramFixture's home with a published profile on nginx,
// a trust store holding every test CA, a DNS double that answers "no such name" at once, a temporary
// folder of the client's own, and the built service or an HTTPS peer on the ports the client is pointed at.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test/dns_double.h"
#include "test/https_peer.h"
#include "test/program_fixture.h"
#include "test/report_lines.h"
#include "test/service_process.h"
#include "test/test_ca.h"

namespace quorvane::testlocal {

using Row = test::SummaryRow;

class TestLocalFixture : public test::ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    auto ca = test::TestCa::Create("Quorvane Test Root", {-std::chrono::hours(1), std::chrono::hours(24 * 400)});
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    ca_ = std::make_unique<test::TestCa>(std::move(*ca));
    dns_.SetReply({.rcode = 3});
    std::filesystem::create_directories(client_tmp_);
  }

  // Issue gives a certificate of the test root for `names`.
  test::IssuedCert Issue(std::vector<std::string> names = test::kLoopbackNames, test::Validity validity = Days(90)) {
    auto cert = ca_->IssueServer(names, validity);
    EXPECT_TRUE(cert.has_value()) << cert.error().Text();
    return cert ? *cert : test::IssuedCert{};
  }
  static test::Validity Days(int days) {
    return {-std::chrono::hours(1), std::chrono::hours(24 * days + 12)};
  }
  // UseCertificate makes `cert` the home's localhost.crt and .key, which the service serves.
  void UseCertificate(const test::IssuedCert& cert) {
    home_.Write("localhost.crt", cert.cert_pem);
    home_.Write("localhost.key", cert.key_pem);
  }

  // Environment of both the service and the client: the test CAs trusted, DNS at the double.
  std::vector<std::string> SharedEnv(bool trust_nginx = true) const {
    std::string bundle = ca_->CertPem() + "\n";
    if (trust_nginx) {
      bundle += ReadFile(nginx_->CaFile()) + "\n";
    }
    const std::filesystem::path file = tmp_.Write(trust_nginx ? "trusted.pem" : "trusted-no-nginx.pem", bundle);
    return {"SSL_CERT_FILE=" + file.native(), "SSL_CERT_DIR", "QUORVANE_DNS_RESOLVER=" + dns_.Address()};
  }

  std::unique_ptr<test::ServiceProcess> StartService() {
    auto service = test::ServiceProcess::Start(home_, {.env = SharedEnv()});
    EXPECT_TRUE(service->Running()) << service->Stderr();
    return service;
  }

  // StartPeer serves `cert` on a free loopback port, answering as `handler` says (200 "{}" by default).
  std::unique_ptr<test::HttpsPeer> StartPeer(const test::IssuedCert& cert, test::PeerHandler handler = nullptr) {
    auto peer = test::HttpsPeer::Start(cert, std::move(handler));
    EXPECT_TRUE(peer.has_value()) << peer.error().Text();
    return peer ? std::move(*peer) : nullptr;
  }

  test::RunResult RunClient(std::vector<std::string> args, std::vector<std::string> env = {},
                            bool trust_nginx = true) const {
    std::vector<std::string> all = SharedEnv(trust_nginx);
    all.push_back("TMPDIR=" + client_tmp_.native());
    all.insert(all.end(), env.begin(), env.end());
    return RunProgram("quorvane-test-local", args, "", all);
  }
  static std::vector<std::string> Ports(int api, int statics) {
    return {"--api-port", std::to_string(api), "--static-port", std::to_string(statics)};
  }

  static std::string Plain(const std::string& text) { return test::PlainText(text); }
  static std::vector<Row> Rows(const std::string& out) { return test::SummaryRows(out); }
  // Block is the lines of the test whose header begins with `title`, up to the next header or the summary.
  static std::string Block(const std::string& out, std::string_view title) {
    const std::string plain = Plain(out);
    const std::size_t at = plain.find("[TEST] " + std::string(title));
    if (at == std::string::npos) {
      return "";
    }
    std::size_t end = plain.find("\n[TEST] ", at + 1);
    end = std::min(end, plain.find("\n===", at + 1));
    return plain.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  static std::vector<Row> AllPass(std::vector<std::string> names) { return test::Passing(std::move(names)); }
  static inline const std::vector<std::string> kAllTests = {"LOCAL_CONFIG", "KEY_MATCH", "PORTS",  "TLS_CERT",
                                                            "HEALTH",       "PLUGINS",   "CORS",   "STATIC_SERVER",
                                                            "SIGN",         "VERIFY",    "CLEANUP"};

  std::unique_ptr<test::TestCa> ca_;
  test::DnsDouble dns_;
  std::filesystem::path client_tmp_ = tmp_.Path() / "client-tmp";
};

}  // namespace quorvane::testlocal
