// quorvane-service against clients that mean it harm, with the token and without: the built program in a
// temporary home, reached over raw TLS. Heads and chunk-size lines that never end, header fields without
// end and bodies larger than any route takes are answered and their connections closed, while the
// service's memory stays near where it started and /health keeps answering. Requests that cannot be framed
// are answered once, and nothing sent after them runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/format.h"
#include "test/raw_tls_client.h"
#include "test/service_process.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using test::RawTlsClient;
using test::ServiceProcess;

// No attack sends more than this on one connection. A service that kept what it read would grow by as
// much, past the bound below: the test then fails instead of sending on.
constexpr std::size_t kSendCap = std::size_t{192} << 20;
// How far the service's peak memory may rise above where it started.
constexpr std::int64_t kMemoryBound = std::int64_t{150} << 20;

// An attack sends `start`, then `fill` again and again, until the service answers.
struct Attack {
  std::string name;
  bool statics;  // on the static port, else the API port
  std::string start;
  std::string fill;
  int status;  // the answer it gets, after which the connection ends
};

// What came of one attack.
struct Outcome {
  bool connected = false;
  std::size_t sent = 0;
  std::optional<test::RawReply> reply;
  std::optional<std::string> rest;  // what came after the answer, once the connection ended
};

std::string Chunked(std::string_view data) { return text::Sprintf("%x\r\n%s\r\n0\r\n\r\n", data.size(), data); }

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = ServiceProcess::Start(home_);
    ASSERT_TRUE(service_->Running());
    token_ = home_.Read("session-token");
    ASSERT_EQ(Health(), 200);
    start_memory_ = service_->PeakMemory();
    staged_ = home_.UserHome() / ("Quorvane-" + std::to_string(::geteuid())) / "signed" / "a.pdf.vrfy";
    std::ofstream(staged_) << "{}";
    ASSERT_TRUE(fs::exists(staged_));
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Stderr();
    }
  }

  int Health() const {
    auto res = test::Fetch(*service_, "GET", service_->ApiUrl("/health"));
    return res ? res->status : 0;
  }
  int Port(bool statics) const { return statics ? service_->StaticPort() : service_->ApiPort(); }

  Outcome Run(const Attack& a) const {
    Outcome out;
    RawTlsClient client(Port(a.statics), service_->ca_file);
    out.connected = client.connected();
    if (!out.connected) {
      return out;
    }
    out.sent = client.SendUntilAnswered(a.start, a.fill, kSendCap);
    out.reply = client.Read();
    out.rest = client.Rest();
    return out;
  }
  // Check checks what came of `a`; the first attack that the service reads on without answering ends the
  // test, rather than letting the next ones take as long.
  void Check(const Attack& a, const Outcome& got) const {
    SCOPED_TRACE(a.name);
    ASSERT_TRUE(got.connected);
    ASSERT_LT(got.sent, kSendCap) << "the service read on without answering";
    ASSERT_TRUE(got.reply) << "no answer";
    EXPECT_EQ(got.reply->status, a.status);
    EXPECT_THAT(got.reply->head, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(got.rest, std::optional<std::string>("")) << "the connection did not end after the answer";
  }

  // Exchange writes `bytes` on a new connection and reads the one answer and what follows it.
  Outcome Exchange(const std::string& bytes, bool statics = false) const {
    Outcome out;
    RawTlsClient client(Port(statics), service_->ca_file);
    out.connected = client.connected() && client.Send(bytes);
    out.reply = client.Read();
    out.rest = client.Rest();
    return out;
  }

  std::string Bearer() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  test::TempHome home_;
  std::unique_ptr<ServiceProcess> service_;
  std::string token_;
  std::int64_t start_memory_ = 0;
  fs::path staged_;
};

TEST_F(HostileClientTest, EndlessHeadsAndBodiesAreAnsweredAndClosedWithinBoundedMemory) {
  const std::string bytes(16384, 'a');
  const std::string digits(16384, '1');
  std::string fields;
  while (fields.size() < 16000) {
    fields += "a:b\r\n";
  }
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Attack> kAttacks = {
      {"a request line without end", false, "GET /", bytes, 414},
      {"a request line without end, static port", true, "GET /", bytes, 414},
      {"header fields without end", false, "GET /health HTTP/1.1\r\nHost: x\r\n", fields, 431},
      {"header fields without end, static port", true, "GET / HTTP/1.1\r\nHost: x\r\n", fields, 431},
      {"a header line without end", false, "GET /health HTTP/1.1\r\nHost: x\r\nX: ", bytes, 431},
      {"a chunk-size line without end, no token", false, "POST /sign HTTP/1.1\r\nHost: x\r\n" + chunked, digits, 401},
      {"a chunk-size line without end, static port", true, "GET /signed/none HTTP/1.1\r\nHost: x\r\n" + chunked,
       digits, 404},
      {"a chunk no route takes, no token", false,
       "POST /sign HTTP/1.1\r\nHost: x\r\n" + chunked + "FFFFFFFFFFFFFFFE\r\n", bytes, 401},
      {"a length no route takes, no token", false,
       "POST /sign HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", bytes, 401},
      {"a chunk larger than the route takes", false,
       "POST /sign HTTP/1.1\r\nHost: x\r\n" + Bearer() + chunked + "FFFFFFFFFFFFFFFE\r\n", bytes, 400},
      {"a chunked body without end", false,
       "POST /verify-email HTTP/1.1\r\nHost: x\r\n" + Bearer() + chunked, "4000\r\n" + bytes + "\r\n", 400},
  };
  for (const Attack& a : kAttacks) {
    Check(a, Run(a));
    if (HasFatalFailure()) {
      return;
    }
    EXPECT_EQ(Health(), 200) << a.name;
  }

  // Four at once, while /health is asked.
  const Attack line = kAttacks.front();
  std::vector<Outcome> outcomes(4);
  std::latch started(static_cast<std::ptrdiff_t>(outcomes.size()));
  std::vector<std::thread> attackers;
  for (Outcome& out : outcomes) {
    attackers.emplace_back([&, line] {
      started.count_down();
      out = Run(line);
    });
  }
  started.wait();
  EXPECT_EQ(Health(), 200);
  for (std::thread& t : attackers) {
    t.join();
  }
  for (const Outcome& out : outcomes) {
    Check(line, out);
  }

  EXPECT_EQ(Health(), 200);
  EXPECT_LE(service_->PeakMemory() - start_memory_, kMemoryBound)
      << "peak " << service_->PeakMemory() << " bytes, from " << start_memory_;
  EXPECT_TRUE(fs::exists(staged_));
}

// Each request the service cannot frame is answered once, and the connection ends there: a GET /cleanup
// sent after it (or inside its body) never empties the signed files.
TEST_F(HostileClientTest, RequestsThatCannotBeFramedAreAnsweredOnceAndNothingAfterThemRuns) {
  const std::string cleanup = "GET /cleanup HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /verify-attachment HTTP/1.1\r\nHost: x\r\n" + Bearer();
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string name;
    std::string bytes;
    int status;
  } kCases[] = {
      {"a blank before the colon of Transfer-Encoding", post + "Transfer-Encoding : chunked\r\n\r\n" + Chunked(cleanup),
       400},
      {"a blank before the colon of Content-Length",
       post + text::Sprintf("Content-Length : %d\r\n\r\n", cleanup.size()) + cleanup, 400},
      {"a folded Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + Chunked(cleanup), 400},
      {"Transfer-Encoding with Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n" +
                                                     Chunked("{}"),
       200},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /verify-attachment HTTP/1.0\r\n" + Bearer() + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(cleanup), 400},
      {"a broken request line", "GET /health HTTP/1.1 now\r\nHost: x\r\n\r\n", 400},
      {"a header line over 8 KiB", "GET /health HTTP/1.1\r\nHost: x\r\nX: " + std::string(8190, 'a') + "\r\n\r\n", 431},
      {"chunk data longer than its size", chunked + "2\r\n{}" + cleanup + "\r\n0\r\n\r\n", 400},
      {"chunk lines ending in a bare LF", chunked + "2\n{}\n0\n\n", 400},
      {"a chunk size with 0x", chunked + "0x2\r\n{}\r\n0\r\n\r\n", 400},
      {"a chunk size with a plus", chunked + "+2\r\n{}\r\n0\r\n\r\n", 400},
      {"a chunk size with letters after it", chunked + "2zz\r\n{}\r\n0\r\n\r\n", 400},
      {"a negative chunk size", chunked + "-2\r\n{}\r\n0\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"a NUL in a header value", std::string("GET /health HTTP/1.1\r\nHost: x\r\nX: a") + '\0' + "b\r\n\r\n", 400},
      {"a bare CR in a header value", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Exchange(c.bytes + cleanup);
    ASSERT_TRUE(got.connected);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->status, c.status);
    EXPECT_EQ(got.rest, std::optional<std::string>(""));
    EXPECT_TRUE(fs::exists(staged_)) << "a request after the one that could not be framed ran";
  }
  EXPECT_EQ(Health(), 200);
}

// A body declared larger than its route can ever take is refused before any of it comes, framed by a
// length or by a chunk size alike, with the token and without: nothing waits for the bytes. (The
// client's read gives up after 30 s, well before the service's own I/O time-out of 60 s.)
TEST_F(HostileClientTest, ABodyNoRouteCanTakeIsRefusedAtOnce) {
  const struct {
    std::string name;
    std::string framing;
    bool token;
    int status;
  } kCases[] = {
      {"a length, with the token", "Content-Length: 18446744073709551614\r\n\r\n", true, 400},
      {"a chunk size, with the token", "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFE\r\n", true, 400},
      {"a length, no token", "Content-Length: 18446744073709551614\r\n\r\n", false, 401},
      {"a chunk size, no token", "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFE\r\n", false, 401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got =
        Exchange("POST /sign HTTP/1.1\r\nHost: x\r\n" + (c.token ? Bearer() : std::string()) + c.framing);
    ASSERT_TRUE(got.reply) << "no answer before the body";
    EXPECT_EQ(got.reply->status, c.status);
    EXPECT_EQ(got.rest, std::optional<std::string>(""));
  }
}

// A client that waits for "100 Continue" is invited to send its body only when the token lets it in;
// without it, the 401 comes at once and the connection ends.
TEST_F(HostileClientTest, OnlyAnAuthorisedRequestIsAskedForItsBody) {
  const std::string head = "POST /verify-email HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n";

  const Outcome refused = Exchange(head + "\r\n");
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->status, 401);
  EXPECT_THAT(refused.reply->head, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(refused.rest, std::optional<std::string>(""));

  RawTlsClient client(service_->ApiPort(), service_->ca_file);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(head + Bearer() + "\r\n"));
  auto invited = client.Read();
  ASSERT_TRUE(invited);
  EXPECT_EQ(invited->status, 100);
  ASSERT_TRUE(client.Send("{}"));
  auto answered = client.Read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_THAT(answered->head, Not(HasSubstr("Connection: close")));
}

// The service speaks no WebSocket: a handshake to a route that acts is refused before any route, whatever
// its origin, and the connection ends. (A page's plain requests from an origin not admitted get the
// routes' own 403: program_test.cc; what a real page can do: browser_program_test.cc.)
TEST_F(HostileClientTest, AWebSocketHandshakeReachesNoRoute) {
  for (std::string_view path : {"/cleanup", "/verify-did?url=https://127.0.0.1:1/"}) {
    for (std::string_view origin : {"http://127.0.0.2:8000", "http://evil.localhost:8000", "http://localhost:3000", ""}) {
      SCOPED_TRACE(text::Sprintf("%s from %q", path, origin));
      const Outcome got = Exchange(text::Sprintf(
          "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s\r\n",
          path, service_->ApiPort(), origin.empty() ? "" : "Origin: " + std::string(origin) + "\r\n"));
      ASSERT_TRUE(got.reply);
      EXPECT_EQ(got.reply->status, 501);
      EXPECT_EQ(got.rest, std::optional<std::string>(""));
      EXPECT_TRUE(fs::exists(staged_));
    }
  }
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  // Each refusal is logged as such, and no route ran.
  for (std::string_view path : {"/cleanup", "/verify-did"}) {
    EXPECT_THAT(service_->Stderr(), HasSubstr(text::Sprintf("GET %s 501 ", path)));
    EXPECT_THAT(service_->Stderr(), Not(ContainsRegex(text::Sprintf("GET %s [^5]", path))));
  }
}

}  // namespace
}  // namespace quorvane::service
