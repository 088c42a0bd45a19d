#include "platform/https/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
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
#include "test/raw_tls_client.h"
#include "test/test_ca.h"
#include "test/testing.h"

namespace quorvane::https {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t kSmallLimit = 16;

using test::RawReply;
using test::RawTlsClient;
using test::TakeReply;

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
  const std::string extended =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0003;a=b\r\nfgh\r\n2 ; c\r\nij\r\n0\r\n"
      "X-Checksum: 1\r\n\r\n";
  const RawReply hello1{200, "hello 1 at /hello"}, hello2{200, "hello 2 at /hello"}, hello3{200, "hello 3 at /hello"};
  return {
      {"chunk extensions and trailer fields", get1 + extended + get2, 16384, {hello1, {200, "fghij"}, hello2}},
      {"an empty line ahead of a request", get1 + "\r\n" + get2, 16384, {hello1, hello2}},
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
                   "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nabc" + get, 0, {{400, "refused\n"}}});
  cases.push_back({"a broken request line is refused and ends the connection", "BROKEN\r\n" + get, 0,
                   {{400, "400 bad request: malformed request line\n"}}});
  // Framing the server cannot follow is answered before any body is read, and ends the connection.
  cases.push_back({"two lengths that differ", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" + get,
                   0, {{400, "400 bad request: conflicting Content-Length headers\n"}}});
  cases.push_back({"a transfer coding other than chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc" + get,
                   0, {{501, "501 transfer encoding not implemented\n"}}});
  cases.push_back({"a GET with a transfer coding other than chunked",
                   "GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: compress\r\n\r\n" + get, 0,
                   {{501, "501 transfer encoding not implemented\n"}}});
  cases.push_back({"the same length twice is one length",
                   "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + get, 0,
                   {{200, "abc"}, hello}});
  cases.push_back({"a body cut short by the end of the input", get + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab",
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

// Chunked `data` in one chunk.
std::string Chunked(std::string_view data) {
  return text::Sprintf("%x\r\n%s\r\n0\r\n\r\n", data.size(), data);
}

// Bytes the server cannot frame as one request are answered once, and the connection ends there: nothing
// after them, nor a body, runs as a request. Each case is followed by a GET of its own, which must never be
// answered; the chunked bodies carry one too.
TEST_F(ServerTest, WhatCannotBeFramedIsAnsweredOnceAndEndsTheConnection) {
  ByteServer bytes(router_.AsHandler());
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string refused = "refused\n";  // the route's answer to a body it could not read
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += text::Sprintf("X-%d: a\r\n", i);
    }
    return out;
  };
  const struct {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
    bool then_get = true;  // the GET that must not be answered follows
  } kCases[] = {
      {"a blank before the colon of Transfer-Encoding",
       post + "Transfer-Encoding : chunked\r\n\r\n" + Chunked(get), 400, "400 bad request: invalid header name\n"},
      {"a blank before the colon of Content-Length",
       post + text::Sprintf("Content-Length : %d\r\n\r\n", get.size()) + get, 400,
       "400 bad request: invalid header name\n"},
      {"a folded Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + Chunked(get), 400,
       "400 bad request: folded header line\n"},
      {"Transfer-Encoding and Content-Length: read as chunked, then the end",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + Chunked("abc"), 200, "abc"},
      {"chunked, then another coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + Chunked(get), 400,
       "400 bad request: chunked is not the last transfer coding\n"},
      {"a transfer coding on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(get),
       400, "400 bad request: transfer coding on HTTP/1.0\n"},
      {"a broken request line", "GET /hello\r\n", 400, "400 bad request: malformed request line\n"},
      {"two blanks in the request line", "GET  /hello HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "400 bad request: malformed request line\n"},
      {"another HTTP version", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 400,
       "400 bad request: unsupported HTTP version\n"},
      {"a method the server does not know", "BREW /hello HTTP/1.1\r\nHost: x\r\n\r\n", 501,
       "501 method not implemented\n"},
      {"a request line longer than 8 KiB", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "414 request line too long\n"},
      {"a header line longer than 8 KiB", "GET /hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(8190, 'a') + "\r\n\r\n",
       431, "431 request header fields too large\n"},
      {"101 header fields", "GET /hello HTTP/1.1\r\nHost: x\r\n" + fields(100) + "\r\n", 431,
       "431 request header fields too large\n"},
      {"a head larger than 64 KiB", "GET /hello HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 9; ++i) {
           lines += text::Sprintf("X-%d: %s\r\n", i, std::string(8000, 'a'));
         }
         return lines;
       }() + "\r\n",
       431, "431 request header fields too large\n"},
      {"head lines ending in a bare LF", "GET /hello HTTP/1.1\nHost: x\n\n", 400, "400 bad request: line without CRLF\n"},
      {"a field line ending in a bare LF", "GET /hello HTTP/1.1\r\nHost: x\nX: 1\r\n\r\n", 400,
       "400 bad request: line without CRLF\n"},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400, "400 bad request: want exactly one Host header\n"},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400,
       "400 bad request: want exactly one Host header\n"},
      {"a NUL in a value", std::string("GET /hello HTTP/1.1\r\nHost: x\r\nX: a") + '\0' + "b\r\n\r\n", 400,
       "400 bad request: CR or NUL in a header value\n"},
      {"a bare CR in a value", "GET /hello HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400,
       "400 bad request: CR or NUL in a header value\n"},
      {"a WebSocket handshake",
       "GET /hello HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       501, "501 protocol upgrade not implemented\n"},
      {"a head cut short by the end of the input", "GET /hello HTTP/1.1\r\nHost: x\r\n", 400,
       "400 bad request: incomplete request head\n", false},
      // Chunked framing is the route's to find wrong as it reads the body; it answers, and nothing follows.
      {"chunk data longer than its size", chunked + "3\r\nabc" + get + "\r\n0\r\n\r\n", 400, refused},
      {"chunk lines ending in a bare LF", chunked + "3\nabc\n0\n\n", 400, refused},
      {"a chunk size with 0x", chunked + "0x5\r\nabcde\r\n0\r\n\r\n", 400, refused},
      {"a chunk size with a plus", chunked + "+5\r\nabcde\r\n0\r\n\r\n", 400, refused},
      {"a chunk size with letters after it", chunked + "5zz\r\nabcde\r\n0\r\n\r\n", 400, refused},
      {"a negative chunk size", chunked + "-2\r\nab\r\n0\r\n\r\n", 400, refused},
      {"a chunk size past 64 bits", chunked + "10000000000000000\r\nab\r\n0\r\n\r\n", 400, refused},
      {"a chunk size no body can fit", chunked + "FFFFFFFFFFFFFFFE\r\nab\r\n0\r\n\r\n", 400, refused},
      {"a chunk-size line longer than 4 KiB", chunked + "1" + std::string(5000, '0') + "\r\n", 400, refused},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    std::string out = bytes.Serve(k.then_get ? k.bytes + get : k.bytes);
    const auto reply = TakeReply(out);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    EXPECT_EQ(reply->body, k.body);
    EXPECT_THAT(reply->head, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(out, "") << "bytes after the answer";
  }

  // At its limits a head is still taken, and the connection goes on.
  const struct {
    std::string name;
    std::string bytes;
  } kTaken[] = {
      {"a header line of 8 KiB", "GET /hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(8189, 'a') + "\r\n\r\n"},
      {"100 header fields", "GET /hello HTTP/1.1\r\nHost: x\r\n" + fields(99) + "\r\n"},
      {"HTTP/1.0 without Host, kept alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& k : kTaken) {
    SCOPED_TRACE(k.name);
    std::string out = bytes.Serve(k.bytes + get);
    for (int i = 0; i < 2; ++i) {
      const auto reply = TakeReply(out);
      ASSERT_TRUE(reply) << "reply " << i + 1;
      EXPECT_EQ(reply->status, 200) << "reply " << i + 1;
    }
    EXPECT_EQ(out, "");
  }
}

// The target is the reader's alone: every form a server takes is served, a second "?" is part of the
// query, a request line at the reader's limit is served like any other, and what the reader does not take
// is refused by it and ends the connection.
TEST_F(ServerTest, TargetsAreTheReadersToTakeOrRefuse) {
  ByteServer bytes(router_.AsHandler());
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  auto line = [](std::string_view method, std::string_view target) {
    return text::Sprintf("%s %s HTTP/1.1\r\nHost: x\r\n\r\n", method, target);
  };
  // A request line of exactly `size` bytes (without its CRLF) for /hello.
  auto sized = [](std::size_t size) {
    const std::string start = "GET /hello?pad=";
    const std::string end = " HTTP/1.1";
    return start + std::string(size - start.size() - end.size(), 'a') + end + "\r\nHost: x\r\n\r\n";
  };
  const struct {
    std::string name;
    std::string bytes;
    int status;
    std::string body;  // "" for any
  } kServed[] = {
      {"the absolute form", line("GET", "https://localhost/hello?name=a"), 200, "hello a at /hello"},
      {"the absolute form, scheme in capitals, a port", line("GET", "HTTP://127.0.0.1:8080/h%65llo"), 200,
       "hello  at /hello"},
      {"the absolute form without a path", line("GET", "https://localhost?name=a"), 404, ""},
      {"the asterisk form of OPTIONS", line("OPTIONS", "*"), 404, ""},
      {"a second ? in the query", line("GET", "/hello?name=https://example.com/did.json?v=2"), 200,
       "hello https://example.com/did.json?v=2 at /hello"},
      {"a ? and = in a value, an empty item", line("GET", "/hello?&name=a=b?c&"), 200, "hello a=b?c at /hello"},
      {"a % that encodes nothing", line("GET", "/hello?name=100%"), 200, "hello 100% at /hello"},
      {"a request line of 8191 bytes", sized(8191), 200, ""},
      {"a request line of 8192 bytes", sized(8192), 200, ""},
  };
  for (const auto& k : kServed) {
    SCOPED_TRACE(k.name);
    std::string out = bytes.Serve(k.bytes + get);
    const auto first = TakeReply(out);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, k.status);
    if (!k.body.empty()) {
      EXPECT_EQ(first->body, k.body);
    }
    const auto next = TakeReply(out);  // the connection goes on
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  const struct {
    std::string name;
    std::string bytes;
    int status;
  } kRefused[] = {
      {"a relative path", line("GET", "health"), 400},
      {"the authority form", line("GET", "localhost:443"), 400},
      {"the asterisk form of GET", line("GET", "*"), 400},
      {"another scheme", line("GET", "ftp://localhost/hello"), 400},
      {"an absolute form without a host", line("GET", "https:///hello"), 400},
      {"an absolute form with a user", line("GET", "https://a@localhost/hello"), 400},
      {"a request line of 8193 bytes", sized(8193), 414},
  };
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k.name);
    std::string out = bytes.Serve(k.bytes + get);
    const auto reply = TakeReply(out);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    EXPECT_THAT(reply->body, StartsWith(std::to_string(k.status) + " "));
    EXPECT_THAT(reply->head, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(out, "") << "bytes after the answer";
  }
}

// A client that waits for "100 Continue" is asked for its body only by a route that reads it; one that
// answers without reading it answers at once, without asking, and the connection ends.
TEST_F(ServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  ByteServer bytes(router_.AsHandler());
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string expect = " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde";

  std::string read = bytes.Serve("POST /echo" + expect + get);
  ASSERT_THAT(read, StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  read.erase(0, 25);
  auto echoed = TakeReply(read);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "abcde");
  auto next = TakeReply(read);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello  at /hello");

  // An HTTP/1.0 client knows no 100 Continue: it sends its body at once.
  std::string old_client = bytes.Serve("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_THAT(old_client, Not(HasSubstr("100 Continue")));
  auto old_echoed = TakeReply(old_client);
  ASSERT_TRUE(old_echoed);
  EXPECT_EQ(old_echoed->body, "abcde");

  std::string unread = bytes.Serve("POST /ignore" + expect + get);
  EXPECT_THAT(unread, Not(HasSubstr("100 Continue")));
  auto ignored = TakeReply(unread);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->body, "ignored\n");
  EXPECT_THAT(ignored->head, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(unread, "");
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
