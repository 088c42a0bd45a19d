#include "platform/https/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/https/byte_server.h"
#include "platform/https/router.h"
#include "platform/text/format.h"
#include "test/test_ca.h"
#include "test/testing.h"

namespace quorvane::https {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kSmallLimit = 16;

// One reply as it came off the wire.
struct RawReply {
  int status = 0;
  std::string body;
  std::string head;  // the status line and the headers
};

// TakeReply takes the first whole reply off `in` (every reply of the server carries a Content-Length).
std::optional<RawReply> TakeReply(std::string& in) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) {
    return std::nullopt;
  }
  const std::string head = in.substr(0, end + 2);
  std::size_t length = 0;
  if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
    length = static_cast<std::size_t>(std::atoll(head.c_str() + at + 16));
  }
  if (in.size() < end + 4 + length) {
    return std::nullopt;
  }
  RawReply reply{std::atoi(in.substr(9, 3).c_str()), in.substr(end + 4, length), head};
  in.erase(0, end + 4 + length);
  return reply;
}

// RawTlsClient writes bytes exactly as given on one TLS connection (a single write is a single TLS record
// up to 16 KiB, so several requests in it reach the server together) and reads the replies back.
class RawTlsClient {
 public:
  RawTlsClient(int port, const std::filesystem::path& ca_file) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that stalls fails the test instead of hanging it.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssl_ = SSL_new(ctx_);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                 SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool connected() const { return connected_; }

  // Send writes `bytes` in pieces of at most `piece` bytes, one SSL_write each.
  bool Send(std::string_view bytes, std::size_t piece = 16384) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(piece, bytes.size());
      if (SSL_write(ssl_, bytes.data(), static_cast<int>(n)) != static_cast<int>(n)) {
        return false;
      }
      bytes.remove_prefix(n);
    }
    return true;
  }

  // Read gives the next reply, or none when the connection ended or stalled first.
  std::optional<RawReply> Read() {
    std::optional<RawReply> reply;
    while (!(reply = TakeReply(in_))) {
      if (!Fill()) {
        return std::nullopt;
      }
    }
    return reply;
  }

 private:
  bool Fill() {
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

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
    // Takes the body in pieces and tells what arrived; with ?refuse it stops taking them at the second one.
    router_.Handle("POST", "/pieces", [](Request& req, Response& res) {
      const bool refuse = req.HasQuery("refuse");
      std::size_t pieces = 0;
      std::string body;
      auto read = req.ReadBodyInPieces([&](std::string_view piece) -> errors::Status {
        if (refuse && pieces == 1) {
          return errors::Fail("enough");
        }
        ++pieces;
        body.append(piece);
        return {};
      });
      if (!read) {
        Plain(res, 400, "refused: " + read.error().Text() + "\n");
        return;
      }
      Plain(res, 200, text::Sprintf("%d pieces, %s", pieces, body == std::string(200000, 'p') ? "whole" : "broken"));
    });
    router_.Handle("GET", "/file", [this](Request&, Response& res) {
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      res.headers.Set("Content-Type", "application/octet-stream");
      res.file.emplace(fd, static_cast<std::uint64_t>(st.st_size));
    });
    router_.Handle("GET", "/big", [](Request&, Response& res) { Plain(res, 200, std::string(100000, 'x')); });
    // The same reply made as it goes out; ?short and ?long make fewer or more bytes than it declares.
    router_.Handle("GET", "/made", [](Request& req, Response& res) {
      Plain(res, 200, "");
      const std::size_t made = req.HasQuery("short") ? 99999 : req.HasQuery("long") ? 100001 : 100000;
      res.stream = StreamBody{.size = 100000, .write = [made](const std::function<bool(std::string_view)>& piece) {
                                const std::string text(made, 'x');
                                for (std::size_t at = 0; at < made; at += 4096) {
                                  if (!piece(std::string_view(text).substr(at, 4096))) {
                                    return false;
                                  }
                                }
                                return true;
                              }};
    });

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

TEST_F(ServerTest, ABodyReadInPiecesArrivesWholeAndARefusalLeavesTheConnectionUsable) {
  auto c = Client();
  auto whole = c->Post("/pieces", std::string(200000, 'p'), "text/plain");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_THAT(whole->body, ::testing::EndsWith(" pieces, whole"));
  EXPECT_NE(whole->body, "1 pieces, whole");

  auto refused = c->Post("/pieces?refuse=1", std::string(200000, 'p'), "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "refused: enough\n");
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

// Requests written at once on one connection, with the replies they must get in order.
struct PipelineCase {
  std::string name;
  std::string bytes;
  std::size_t piece;  // the size of each write
  std::vector<RawReply> want;
};

std::vector<PipelineCase> PipelineCases() {
  const std::string get1 = "GET /hello?name=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get2 = "GET /hello?name=2 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get3 = "GET /hello?name=3 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string sized = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde";
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nfgh\r\n2\r\nij\r\n0\r\n\r\n";
  const std::string unread = "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'z');
  const RawReply hello1{200, "hello 1 at /hello"}, hello2{200, "hello 2 at /hello"}, hello3{200, "hello 3 at /hello"};
  return {
      {"three GETs in one write", get1 + get2 + get3, 16384, {hello1, hello2, hello3}},
      {"a sized body between GETs", get1 + sized + get2, 16384, {hello1, {200, "abcde"}, hello2}},
      {"a chunked body between GETs", get1 + chunked + get2, 16384, {hello1, {200, "fghij"}, hello2}},
      {"both, written a few bytes at a time", get1 + sized + chunked + get3, 7,
       {hello1, {200, "abcde"}, {200, "fghij"}, hello3}},
      {"an unread body over several records", get1 + unread + get2 + get3, 16384,
       {hello1, {200, "ignored\n"}, hello2, hello3}},
  };
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  for (const auto& k : PipelineCases()) {
    SCOPED_TRACE(k.name);
    RawTlsClient client(server_->Port(), tls_.ca_file);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(k.bytes, k.piece));
    for (std::size_t i = 0; i < k.want.size(); ++i) {
      auto got = client.Read();
      ASSERT_TRUE(got) << "no reply " << i + 1;
      EXPECT_EQ(got->status, k.want[i].status) << "reply " << i + 1;
      EXPECT_EQ(got->body, k.want[i].body) << "reply " << i + 1;
    }
  }
}

TEST_F(ServerTest, ByteServerAnswersAsAConnectionDoes) {
  ByteServer bytes(router_.AsHandler());
  auto replies = [&](const std::string& input) {
    std::string out = bytes.Serve(input);
    std::vector<RawReply> got;
    while (auto reply = TakeReply(out)) {
      got.push_back(*reply);
    }
    EXPECT_EQ(out, "") << "bytes after the last whole reply";
    return got;
  };
  auto cases = PipelineCases();
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const RawReply hello{200, "hello  at /hello"};
  cases.push_back({"a body beyond the drain limit ends the connection after its reply",
                   "POST /echo HTTP/1.1\r\nContent-Length: 99999999\r\n\r\nabc" + get, 0, {{400, "refused\n"}}});
  cases.push_back({"a broken request line is refused, the next request served", "BROKEN\r\n" + get, 0,
                   {{400, ""}, hello}});
  // Framing the server cannot follow is answered before any body is read, and ends the connection.
  cases.push_back({"two lengths that differ", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" + get,
                   0, {{400, "400 bad request: conflicting Content-Length headers\n"}}});
  cases.push_back({"a transfer coding other than chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc" + get,
                   0, {{501, "501 transfer encoding not implemented\n"}}});
  cases.push_back({"a GET with a transfer coding other than chunked",
                   "GET /hello HTTP/1.1\r\nTransfer-Encoding: compress\r\n\r\n" + get, 0,
                   {{501, "501 transfer encoding not implemented\n"}}});
  cases.push_back({"the same length twice is one length",
                   "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + get, 0,
                   {{200, "abc"}, hello}});
  cases.push_back({"a body cut short by the end of the input", get + "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nab",
                   0, {hello, {400, "refused\n"}}});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = replies(k.bytes);
    ASSERT_EQ(got.size(), k.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, k.want[i].status) << "reply " << i + 1;
      EXPECT_EQ(got[i].body, k.want[i].body) << "reply " << i + 1;
    }
  }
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

TEST_F(ServerTest, StreamsMadeBodiesAsTheSameBytesAndEndsOnesOfTheWrongSize) {
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  auto replies = [&](const std::string& path) {
    RawTlsClient client(server_->Port(), tls_.ca_file);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n" + hello));
    std::vector<RawReply> got;
    while (auto reply = client.Read()) {
      got.push_back(*reply);
      if (got.size() == 2) {
        break;
      }
    }
    return got;
  };
  // Made as it goes, the reply is byte for byte the one given whole, and the connection goes on.
  const auto whole = replies("/big");
  const auto made = replies("/made");
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].head, whole[0].head);
  EXPECT_EQ(made[0].body, whole[0].body);
  EXPECT_EQ(made[1].body, "hello  at /hello");
  // A writer that gives fewer or more bytes than it declared ends the connection within what it declared.
  EXPECT_TRUE(replies("/made?short").empty());
  EXPECT_TRUE(replies("/made?long").empty());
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
