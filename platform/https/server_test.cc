#include "platform/https/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/https/router.h"
#include "platform/text/format.h"
#include "test/test_ca.h"
#include "test/testing.h"

namespace quorvane::https {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kSmallLimit = 16;

// A server on a free loopback port with a test CA, a router of a few routes, and its serving thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = test::WriteTestTls(dir_.Path());
    ASSERT_TRUE(tls) << tls.error().Text();
    tls_ = *tls;
    auto cert = Certificate::FromPEM(dir_.Read("server.pem"), dir_.Read("server.key"));
    ASSERT_TRUE(cert) << cert.error().Text();

    router_.Handle("GET", "/hello", [](Request& req, Response& res) {
      res.headers.Set("Content-Type", "text/plain");
      res.body = "hello " + std::string(req.Query("name")) + " at " + req.path;
    });
    router_.Handle(
        "POST", "/echo",
        [this](Request& req, Response& res) {
          auto body = req.ReadBody();
          if (!body) {
            too_large_ = errors::Find<BodyTooLarge>(body.error()) != nullptr;
            Plain(res, 400, "refused\n");
            return;
          }
          Plain(res, 200, *body);
        },
        kSmallLimit);
    router_.Handle("POST", "/ignore", [](Request&, Response& res) { Plain(res, 200, "ignored\n"); });
    router_.Handle("GET", "/file", [this](Request&, Response& res) {
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      res.headers.Set("Content-Type", "application/octet-stream");
      res.file.emplace(fd, static_cast<std::uint64_t>(st.st_size));
    });
    router_.Handle("GET", "/big", [](Request&, Response& res) { Plain(res, 200, std::string(100000, 'x')); });

    auto server = Server::Create(ServerOptions{}, *cert, router_.AsHandler());
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto listened = server_->Listen();
    ASSERT_TRUE(listened) << listened.error().Text();
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      server_->Close();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    EXPECT_TRUE(served_) << served_.error().Text();
  }

  std::unique_ptr<httplib::SSLClient> Client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->Port());
    c->set_ca_cert_path(tls_.ca_file.c_str());
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    c->set_url_encode(false);
    return c;
  }

  test::TempDir dir_;
  test::TlsFiles tls_;
  std::filesystem::path file_ = dir_.Path() / "payload.bin";
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  errors::Status served_;
  std::atomic<bool> too_large_{false};
};

TEST_F(ServerTest, RoutesByMethodAndExactPath) {
  auto c = Client();
  const struct {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  } kCases[] = {
      {"GET", "/hello?name=a+b%21", 200, "hello a b! at /hello", ""},
      {"GET", "/h%65llo", 200, "hello  at /hello", ""},
      {"HEAD", "/hello", 200, "", ""},
      {"GET", "/hello/", 404, "404 page not found\n", ""},
      {"GET", "/nowhere", 404, "404 page not found\n", ""},
      {"DELETE", "/echo", 405, "405 method not allowed\n", "POST"},
      {"PUT", "/hello", 405, "405 method not allowed\n", "GET, HEAD"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.method + " " + k.path);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto res = c->send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->body, k.body);
    EXPECT_EQ(res->get_header_value("Allow"), k.allow);
  }
}

TEST_F(ServerTest, AcceptsTls13AndRefusesTls12) {
  const std::string addr = text::Sprintf("127.0.0.1:%d", server_->Port());
  auto tls13 = test::Run("/usr/bin/openssl", {"s_client", "-connect", addr, "-tls1_3", "-CAfile", tls_.ca_file.native(),
                                              "-verify_return_error"});
  EXPECT_EQ(tls13.exit_status, 0) << tls13.stderr_text;
  EXPECT_THAT(tls13.stdout_text, HasSubstr("TLSv1.3"));
  auto tls12 = test::Run("/usr/bin/openssl", {"s_client", "-connect", addr, "-tls1_2"});
  EXPECT_NE(tls12.exit_status, 0);
  EXPECT_THAT(tls12.stdout_text + tls12.stderr_text, HasSubstr("alert"));
}

TEST_F(ServerTest, BodyLimitIsTheRoutesAndTheConnectionLivesOn) {
  auto c = Client();
  auto ok = c->Post("/echo", std::string(kSmallLimit, 'a'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(kSmallLimit, 'a'));

  auto over = c->Post("/echo", std::string(kSmallLimit + 1, 'a'), "text/plain");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);  // the handler's answer, not the library's 413
  EXPECT_EQ(over->body, "refused\n");
  EXPECT_TRUE(too_large_);

  // The rest of the oversized body was drained: the same connection serves the next request.
  auto next = c->Get("/hello");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, UnreadBodyIsDrainedNotParsedAsARequest) {
  auto c = Client();
  // A body that looks like a request must not be served as one.
  auto res = c->Post("/ignore", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ignored\n");
  auto big = c->Post("/ignore", std::string(3 << 20, 'b'), "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  auto next = c->Get("/hello");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello  at /hello");
}

TEST_F(ServerTest, BodyBeyondTheDrainLimitClosesAfterTheReply) {
  // libcurl reads an early reply while it still sends, as browsers do.
  http::Request req;
  req.method = "POST";
  req.url = text::Sprintf("https://127.0.0.1:%d/echo", server_->Port());
  req.body = std::string(40 << 20, 'c');
  req.ca_file = tls_.ca_file.native();
  req.timeout = std::chrono::seconds(30);
  auto res = http::Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "refused\n");
  EXPECT_EQ(res->Header("Connection"), "close");
  // The server itself is unharmed.
  auto c = Client();
  auto next = c->Get("/hello");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, StreamsFileBodies) {
  const auto bytes = test::Pattern(3 * (1 << 20) + 7);
  dir_.Write("payload.bin", bytes);
  auto c = Client();
  auto res = c->Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(res->body, std::string(bytes.begin(), bytes.end()));
  dir_.Write("payload.bin", "");
  auto empty = c->Get("/file");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(empty->get_header_value("Content-Length"), "0");
}

TEST_F(ServerTest, NeitherCompressesNorCutsReplies) {
  auto c = Client();
  auto res = c->Get("/big", {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body.size(), 100000u);
}

TEST_F(ServerTest, SecondListenerOnTheSamePortIsRefused) {
  auto cert = Certificate::FromPEM(dir_.Read("server.pem"), dir_.Read("server.key"));
  ASSERT_TRUE(cert);
  auto other = Server::Create(ServerOptions{.port = server_->Port()}, *cert, router_.AsHandler());
  ASSERT_TRUE(other);
  auto listened = (*other)->Listen();
  ASSERT_FALSE(listened);
  EXPECT_TRUE(IsAddressInUse(listened.error()));
  EXPECT_EQ(listened.error().Text(),
            text::Sprintf("listen tcp 127.0.0.1:%d: bind: address already in use", server_->Port()));
}

TEST_F(ServerTest, CloseDropsKeptAliveConnections) {
  auto c = Client();
  ASSERT_TRUE(c->Get("/hello"));
  // The connection now idles in keep-alive with a long time-out; Close must not wait for it.
  server_->Close();
  thread_.join();
  EXPECT_TRUE(served_);
}

TEST(CertificateTest, RefusesBrokenPairs) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "a");
  std::filesystem::create_directories(dir.Path() / "b");
  auto a = test::WriteTestTls(dir.Path() / "a");
  auto b = test::WriteTestTls(dir.Path() / "b");
  ASSERT_TRUE(a && b);
  const std::string cert_a = dir.Read("a/server.pem");
  const std::string key_a = dir.Read("a/server.key");
  const std::string key_b = dir.Read("b/server.key");
  const struct {
    std::string name;
    std::string chain;
    std::string key;
    std::string want;
  } kCases[] = {
      {"key of another certificate", cert_a, key_b, "private key does not match the certificate"},
      {"no certificate", key_a, key_a, "no certificate in PEM data"},
      {"no key", cert_a, cert_a, "no private key in PEM data"},
      {"encrypted key", cert_a, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "encrypted private keys are not supported"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto got = Certificate::FromPEM(k.chain, k.key);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith(k.want));
  }
  auto good = Certificate::FromPEM(cert_a + dir.Read("a/ca.pem"), key_a);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->Chain().size(), 1u);
}

}  // namespace
}  // namespace quorvane::https
