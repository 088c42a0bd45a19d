#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/test_server.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testpeer::Received;
using testpeer::TestServer;

// Loopback is plain http here; the https paths are in tls_test.cc.
Request Loopback() {
  Request r;
  r.allow_loopback_http = true;
  r.timeout = std::chrono::seconds(20);
  return r;
}

std::string PatternText(std::size_t size) {
  auto bytes = test::Pattern(size);
  return std::string(bytes.begin(), bytes.end());
}

class ClientTest : public ::testing::Test {
 protected:
  TestServer server_;
};

TEST_F(ClientTest, GetGivesStatusBodyAndHeaders) {
  auto got = Get(server_.Url("/hello"), Loopback());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->Header("x-reply"), "yes");
  EXPECT_EQ(got->Header("X-REPLY"), "yes");
  EXPECT_EQ(got->Header("content-type"), "text/plain");
  EXPECT_EQ(got->Header("x-absent"), "");
  EXPECT_EQ(got->effective_url, server_.Url("/hello"));
}

TEST_F(ClientTest, NotFoundIsAnAnswerNotAnError) {
  auto got = Get(server_.Url("/nowhere"), Loopback());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 404);
}

TEST(ClientWireTest, SendsTheRequestHeadersAsGivenInOrder) {
  testpeer::RawPeer peer;
  Request r = Loopback();
  r.headers = {{"User-Agent", "Quorvane-Verifier/1.2"}, {"X-Empty", ""}, {"Accept", "application/json"},
               {"X-Twice", "1"}, {"X-Twice", "2"}};
  auto got = Post(peer.Url("/p?q=1"), "body", r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  const std::string wire = peer.Request();
  EXPECT_THAT(wire, ::testing::StartsWith("POST /p?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(wire, HasSubstr("User-Agent: Quorvane-Verifier/1.2\r\nX-Empty:\r\nAccept: application/json\r\n"
                              "X-Twice: 1\r\nX-Twice: 2\r\n"));
  EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\nbody"));
  // Nothing of curl's own that the caller did not ask for: no form type, no 100-continue wait.
  EXPECT_THAT(wire, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(wire, Not(HasSubstr("Expect")));
}

TEST_F(ClientTest, PostSendsTheBodyWithOnlyTheCallersContentType) {
  Request typed = Loopback();
  typed.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(Post(server_.Url("/echo"), R"({"a":1})", typed).has_value());
  // Without a Content-Type of the caller's, none is sent (no form type slipped in).
  ASSERT_TRUE(Post(server_.Url("/echo"), "raw", Loopback()).has_value());
  Request put = Loopback();
  put.method = "PUT";
  put.url = server_.Url("/echo");
  ASSERT_TRUE(Do(put).has_value());

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, "raw");
  EXPECT_FALSE(seen[1].Has("Content-Type"));
  EXPECT_FALSE(seen[1].Has("Expect"));
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].Get("Content-Length"), "0");
}

TEST_F(ClientTest, BodyIsCutExactlyAtTheCap) {
  const struct {
    std::size_t size, cap;
  } kCases[] = {
      {0, 1000},    {999, 1000},     {1000, 1000},        {1001, 1000}, {5000, 1000},
      {1 << 20, 1000}, {100000, 20000}, {1 << 20, 1 << 20}, {10, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, cap " << c.cap);
    Request r = Loopback();
    r.max_body_bytes = c.cap;
    auto got = Get(server_.Url(text::Sprintf("/bytes/%d", c.size)), r);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, PatternText(std::min(c.size, c.cap)));
    EXPECT_EQ(got->truncated, c.size > c.cap);
  }
}

TEST_F(ClientTest, SlowAnswerTimesOut) {
  Request r = Loopback();
  r.timeout = std::chrono::milliseconds(300);
  auto got = Get(server_.Url("/slow"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<Timeout>(got.error()), nullptr) << got.error().Text();
  EXPECT_EQ(got.error().Text(), text::Sprintf("request to 127.0.0.1:%d timed out", server_.Port()));
}

TEST_F(ClientTest, DeadlineEndsTheExchange) {
  Request r = Loopback();
  r.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto got = Get(server_.Url("/slow"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<Timeout>(got.error()), nullptr) << got.error().Text();
}

TEST_F(ClientTest, PassedDeadlineSendsNothing) {
  Request r = Loopback();
  r.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto got = Get(server_.Url("/echo"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<Timeout>(got.error()), nullptr);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ClientTest, CancelFlagEndsARunningExchange) {
  std::atomic<bool> cancel{false};
  Request r = Loopback();
  r.cancel = &cancel;
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  auto got = Get(server_.Url("/slow"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<Canceled>(got.error()), nullptr) << got.error().Text();
  EXPECT_EQ(errors::Find<Timeout>(got.error()), nullptr);
  EXPECT_EQ(got.error().Text(), text::Sprintf("request to 127.0.0.1:%d canceled", server_.Port()));
}

TEST_F(ClientTest, CanceledBeforehandSendsNothing) {
  std::atomic<bool> cancel{true};
  Request r = Loopback();
  r.cancel = &cancel;
  auto got = Get(server_.Url("/echo"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<Canceled>(got.error()), nullptr);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ClientTest, FollowsTenRedirectsButNotEleven) {
  auto ten = Get(server_.Url("/chain/10"), Loopback());
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "done");
  EXPECT_EQ(ten->effective_url, server_.Url("/chain/0"));

  auto eleven = Get(server_.Url("/chain/11"), Loopback());
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().Text(), "stopped after 10 redirects");
  EXPECT_NE(errors::Find<RedirectRefused>(eleven.error()), nullptr);
}

TEST_F(ClientTest, RedirectNotFollowedWhenTurnedOff) {
  Request r = Loopback();
  r.follow_redirects = false;
  auto got = Get(server_.Url("/chain/1"), r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->Header("Location"), "/chain/0");
  EXPECT_EQ(got->effective_url, server_.Url("/chain/1"));
}

TEST_F(ClientTest, PlainHttpToLoopbackOnlyWhenAllowed) {
  Request strict;
  auto refused = Get(server_.Url("/echo"), strict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            text::Sprintf("request to http://127.0.0.1:%d refused: not https", server_.Port()));
  EXPECT_TRUE(server_.Requests().empty());

  ASSERT_TRUE(Get(server_.Url("/echo"), Loopback()).has_value());
  ASSERT_TRUE(Get(server_.LocalhostUrl("/echo"), Loopback()).has_value());
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(ClientTest, RedirectFromLoopbackToPlainHttpElsewhereIsRefused) {
  auto got = Get(server_.Redirect("http://example.invalid/x"), Loopback());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(redirect to "http://example.invalid/x" refused: not https)");
}

TEST_F(ClientTest, RedirectStatusDecidesMethodAndBody) {
  const struct {
    int status;
    std::string_view want_method;
    std::string_view want_body;
  } kCases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    Request r = Loopback();
    r.headers = {{"Content-Type", "text/plain"}};
    auto got = Post(server_.Redirect(server_.Url("/echo"), c.status), "payload", r);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    auto seen = server_.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/echo");
    EXPECT_EQ(seen.back().method, c.want_method);
    EXPECT_EQ(seen.back().body, c.want_body);
    EXPECT_EQ(seen.back().Has("Content-Type"), !c.want_body.empty());
  }
}

TEST_F(ClientTest, AuthorizationStaysWithTheFirstOrigin) {
  TestServer other;
  const struct {
    std::string_view name;
    std::string url;
    bool keeps;
  } kCases[] = {
      {"same origin", server_.Redirect(server_.Url("/echo")), true},
      {"relative location", server_.Redirect("/echo"), true},
      {"other host name", server_.Redirect(server_.LocalhostUrl("/echo")), false},
      {"other port", server_.Redirect(other.Url("/echo")), false},
      // /redirect/0 is the first redirect made above, back to the origin's /echo: what left stays gone.
      {"away and back", server_.Redirect(server_.LocalhostUrl("/redirect/0")), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r = Loopback();
    r.headers = {{"Authorization", "Bearer s3cret"}, {"Cookie", "session=1"}, {"X-Trace", "t"}};
    auto got = Get(c.url, r);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto seen = c.name == "other port" ? other.Requests() : server_.Requests();
    ASSERT_FALSE(seen.empty());
    const Received& last = seen.back();
    EXPECT_EQ(last.path, "/echo");
    EXPECT_EQ(last.Get("Authorization"), c.keeps ? "Bearer s3cret" : "");
    EXPECT_EQ(last.Has("Cookie"), c.keeps);
    EXPECT_EQ(last.Get("X-Trace"), "t");
  }
}

TEST_F(ClientTest, AddressCheckRefusesBeforeConnecting) {
  std::vector<std::string> asked;
  Request r = Loopback();
  r.headers = {{"Authorization", "Bearer s3cret"}};
  r.allow_address = [&asked](const sockaddr* addr, socklen_t len) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
    }
    asked.emplace_back(buf);
    return false;
  };
  auto got = Get(server_.Url("/echo"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<ConnectFailed>(got.error()), nullptr);
  const auto* refused = errors::Find<AddressNotAllowed>(got.error());
  ASSERT_NE(refused, nullptr) << got.error().Text();
  EXPECT_EQ(refused->address, "127.0.0.1");
  EXPECT_EQ(got.error().Text(),
            text::Sprintf("connecting to 127.0.0.1:%d: address 127.0.0.1 not allowed", server_.Port()));
  EXPECT_THAT(asked, ::testing::ElementsAre("127.0.0.1"));
  EXPECT_TRUE(server_.Requests().empty());
}

// A thread's requests to one server share a kept connection, but a request whose peer is checked when its
// connection opens always gets a new one, and its connection serves no other request.
TEST_F(ClientTest, KeptConnectionsNeverCarryARequestPastItsAddressCheck) {
  ASSERT_TRUE(Get(server_.Url("/echo"), Loopback()).has_value());
  ASSERT_TRUE(Get(server_.Url("/echo"), Loopback()).has_value());
  int asked = 0;
  Request refused = Loopback();
  refused.allow_address = [&asked](const sockaddr*, socklen_t) {
    ++asked;
    return false;
  };
  auto got = Get(server_.Url("/echo"), refused);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<AddressNotAllowed>(got.error()), nullptr) << got.error().Text();
  Request allowed = Loopback();
  allowed.allow_address = [&asked](const sockaddr*, socklen_t) {
    ++asked;
    return true;
  };
  ASSERT_TRUE(Get(server_.Url("/echo"), allowed).has_value());
  ASSERT_TRUE(Get(server_.Url("/echo"), Loopback()).has_value());
  EXPECT_EQ(asked, 2);
  const auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);  // kept
  EXPECT_NE(seen[2].remote_port, seen[1].remote_port);  // a connection of its own
  EXPECT_EQ(seen[3].remote_port, seen[1].remote_port);  // the kept one again, not the checked one
}

TEST_F(ClientTest, AddressCheckAlsoGuardsRedirects) {
  TestServer other;
  const int allowed_port = server_.Port();
  Request r = Loopback();
  r.allow_address = [allowed_port](const sockaddr* addr, socklen_t) {
    return addr->sa_family == AF_INET &&
           ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port) == allowed_port;
  };
  auto got = Get(server_.Redirect(other.Url("/echo")), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<AddressNotAllowed>(got.error()), nullptr) << got.error().Text();
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(ClientTest, LoopbackIsNeverProxied) {
  const std::string dead = text::Sprintf("http://127.0.0.1:%d", test::ClosedPort());
  test::ScopedEnv http_proxy("http_proxy", dead.c_str());
  test::ScopedEnv all_proxy("ALL_PROXY", dead.c_str());
  auto got = Get(server_.Url("/hello"), Loopback());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->body, "hello");
}

TEST(ClientErrorTest, ConnectionFailureNamesTheHostNotTheCredential) {
  const int port = test::ClosedPort();
  Request r = Loopback();
  r.headers = {{"Authorization", "Bearer s3cret"}};
  auto got = Get(text::Sprintf("http://127.0.0.1:%d/x?token=q", port), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<ConnectFailed>(got.error()), nullptr) << got.error().Text();
  EXPECT_THAT(got.error().Text(), HasSubstr(text::Sprintf("connecting to 127.0.0.1:%d: ", port)));
  EXPECT_THAT(got.error().Text(), Not(HasSubstr("s3cret")));
  EXPECT_EQ(std::ranges::count(got.error().Text(), '\n'), 0);
  // The same failure reads the same each time: curl's " after N ms" is left out.
  EXPECT_THAT(got.error().Text(), Not(HasSubstr(" ms")));
  auto again = Get(text::Sprintf("http://127.0.0.1:%d/x?token=q", port), r);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), got.error().Text());
}

TEST(ClientErrorTest, RefusesRequestsThatWouldInjectHeaders) {
  const struct {
    std::string_view name;
    Request request;
    std::string_view want;
  } kCases[] = {
      {"line break in value", Request{.url = "https://a.example/", .headers = {{"X-A", "1\r\nX-Evil: 2"}}},
       R"(header "X-A" has a line break in its value)"},
      {"colon in name", Request{.url = "https://a.example/", .headers = {{"X-A: b", "1"}}},
       R"(invalid header name "X-A: b")"},
      {"blank in method", Request{.method = "GET /x", .url = "https://a.example/"},
       R"(invalid method "GET /x")"},
      {"other scheme", Request{.url = "file:///etc/passwd"}, "invalid url"},
      {"ftp", Request{.url = "ftp://a.example/f"}, "request to ftp://a.example:21 refused: not https"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Do(c.request);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(got.error().Text(), Not(HasSubstr("X-Evil")));
  }
}

TEST_F(ClientTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 4;  // the test server's listen backlog is 5
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto got = Get(server_.Url("/bytes/4096"), Loopback());
          if (got && got->status == 200 && got->body == PatternText(4096)) {
            ++good;
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace quorvane::http
