// The request pipeline, the e-mail helpers and the port rules, called directly.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cmd/quorvane-service/email.h"
#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/middleware.h"
#include "cmd/quorvane-service/startup.h"
#include "cmd/quorvane-service/token.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// 64 lower-case hex digits, the shape NewSessionToken returns, so that cutting or adding one
// character gives a near miss.
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(OriginTest, AdmitsExtensionsAndLocalWebOnly) {
  const struct {
    std::string_view origin;
    bool admitted;
  } kCases[] = {
      {"chrome-extension://abcdefghijklmnop", true},
      {"moz-extension://5f2c1a3e-0000-4000-8000-123456789abc", true},
      {"safari-web-extension://ABC123", true},
      {"chrome-extension://", false},
      {"chrome-extension://abc/", false},
      {"chrome-extension://abc/page.html", false},
      {"https://localhost", true},
      {"https://localhost:8000", true},
      {"http://localhost:3000", true},
      {"https://127.0.0.1", true},
      {"http://127.0.0.1:65535", true},
      {"https://localhost.evil.example", false},
      {"https://localhostx", false},
      {"https://127.0.0.1.nip.io", false},
      {"https://127.0.0.10", false},
      {"https://localhost:", false},
      {"https://localhost:80a", false},
      {"https://localhost/", false},
      {"https://example.com", false},
      {"ftp://localhost", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(IsAllowedOrigin(c.origin), c.admitted);
  }
}

// Makes a request with no headers and no query, so what a test adds is all that the code under
// test can find.
https::Request Req(std::string method, std::string path = "/sign") {
  https::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  return req;
}

// "two blanks" fails because the prefix takes one blank and the other stays in front of the token.
// "lower-case bearer, query right" passes because a header that does not match leaves the query
// parameter to decide.
TEST(AuthTest, TokenInBearerHeaderOrQuery) {
  const std::string token(kToken);
  const struct {
    std::string name;
    std::string authorization;
    std::string query_token;
    bool accepted;
  } kCases[] = {
      {"bearer header", "Bearer " + token, "", true},
      {"lower-case bearer", "bearer " + token, "", false},
      {"upper-case bearer", "BEARER " + token, "", false},
      {"two blanks", "Bearer  " + token, "", false},
      {"no scheme", token, "", false},
      {"token with a line feed", "Bearer " + token + "\n", "", false},
      {"token cut short", "Bearer " + token.substr(1), "", false},
      {"other case", "Bearer " + std::string(64, 'A'), "", false},
      {"query only", "", token, true},
      {"lower-case bearer, query right", "bearer " + token, token, true},
      {"wrong header, wrong query", "Bearer x", "y", false},
      {"empty everything", "", "", false},
      {"empty bearer", "Bearer ", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    https::Request req = Req("POST");
    // An empty column means the header is absent, which is not the same as a header with an empty
    // value.
    if (!c.authorization.empty()) {
      req.headers.Set("Authorization", c.authorization);
    }
    if (!c.query_token.empty()) {
      req.query.emplace_back("token", c.query_token);
    }
    EXPECT_EQ(CheckAuth(req, token), c.accepted);
  }
}

TEST(AuthTest, OnlyGetHeadOptionsPassWithoutToken) {
  bool reached = false;
  https::Handler h = AuthMiddleware(std::string(kToken))([&](https::Request&, https::Response&) { reached = true; });
  for (const char* m : {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE", "PATCH", "TRACE"}) {
    SCOPED_TRACE(m);
    // The handler can only set the flag, so it is cleared before each method; otherwise the first
    // GET would make the later ones look reached.
    reached = false;
    https::Request req = Req(m);
    https::Response res;
    h(req, res);
    const bool open = std::string_view(m) == "GET" || std::string_view(m) == "HEAD" || std::string_view(m) == "OPTIONS";
    EXPECT_EQ(reached, open);
    if (!open) {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
      // The text is spelled out instead of taken from kUnauthorizedBody, so changing the constant
      // fails here.
      EXPECT_EQ(res.body, "{\"error\":\"unauthorized \xE2\x80\x94 provide Authorization: Bearer <token> header\"}");
    }
  }
}

TEST(TokenTest, ComparesWholeTexts) {
  EXPECT_TRUE(TokenEquals(kToken, kToken));
  // Two empty texts are equal yet refused; otherwise a request without a token would match an
  // empty one.
  EXPECT_FALSE(TokenEquals("", ""));
  // 63 and 65 characters: sharing a beginning is not enough, whichever side is the longer.
  EXPECT_FALSE(TokenEquals(kToken.substr(0, 63), kToken));
  EXPECT_FALSE(TokenEquals(std::string(kToken) + "0", kToken));
  auto token = NewSessionToken();
  ASSERT_TRUE(token);
  EXPECT_THAT(*token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*token, *NewSessionToken());
}

TEST(TokenTest, FileIsReplacedWithModeSixHundred) {
  test::TempDir home;
  // The file exists beforehand and is opened to everybody below. Writing into it without setting
  // the mode would keep 0666, so the later 0600 proves the permissions are set for an existing
  // file too.
  const auto path = home.Write("session-token", "old token with a wide mode");
  ::chmod(path.c_str(), 0666);
  const std::string token = GenerateSessionToken();
  WriteSessionToken(home.Path(), token);
  EXPECT_EQ(home.Read("session-token"), token);  // no line break after it
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CleanupSessionToken(home.Path(), token);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  CleanupSessionToken(home.Path(), token);  // a missing file is no error
}

// A stop removes the token file only while it holds the stopping service's token.
TEST(TokenTest, CleanupLeavesAnotherServicesToken) {
  test::TempDir home;
  const std::string mine = GenerateSessionToken();
  const std::string theirs = GenerateSessionToken();
  // Another service's token, the same with a line feed, an empty file and a token one character
  // short: none equals `mine`, so each must be left as it was.
  for (const std::string& held : {theirs, theirs + "\n", std::string(), theirs.substr(0, 63)}) {
    SCOPED_TRACE(held);
    home.Write("session-token", held);
    CleanupSessionToken(home.Path(), mine);
    EXPECT_EQ(home.Read("session-token"), held);
  }
  // The first 64 bytes are this service's own token and the line feed makes 65, so a comparison of
  // the beginning alone would wrongly remove the file.
  home.Write("session-token", mine + "\n");
  CleanupSessionToken(home.Path(), mine);
  EXPECT_EQ(home.Read("session-token"), mine + "\n");  // not the 64 bytes a service writes
}

// LogCapture sends the logger's standard error into a file for one test.
class LogCapture {
 public:
  LogCapture() {
    // O_TMPFILE takes the folder and opens a file without a name in it, so nothing has to be
    // deleted: the file is gone once the descriptor is closed.
    fd_ = ::open(dir_.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
    SetLogStderrFd(fd_);
  }
  ~LogCapture() {
    // The logger is switched back before the descriptor is closed. In the other order a log line
    // could go to a closed number, or to whatever file the system had given that number next.
    SetLogStderrFd(STDERR_FILENO);
    ::close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      // pread uses its own offset and leaves the file position alone, so reading the text does not
      // move the place where the next log line lands.
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      // Zero is the end of the file and a negative value an error; either way what was read so far
      // is returned.
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }

 private:
  test::TempDir dir_;
  int fd_ = -1;
};

TEST(CorsTest, HeadersOnEveryReplyAndPreflightEndsHere) {
  // Declared before the chain runs and alive until the test ends, so the log lines of all five
  // requests collect in one text.
  LogCapture log;
  bool reached = false;
  // The outermost wrapper comes first. A preflight therefore ends in CORS before logging sees it,
  // while a 401 from the token check passes back through logging and keeps the CORS headers set on
  // the way in.
  https::Handler chain = https::Chain({CorsMiddleware, LoggingMiddleware, AuthMiddleware(std::string(kToken))},
                                      [&](https::Request&, https::Response& res) {
                                        reached = true;
                                        res.status = 200;
                                      });
  const struct {
    std::string name;
    std::string method;
    std::string origin;
    int status;
    bool allow_origin;
    bool reached;
  } kCases[] = {
      {"preflight from an extension", "OPTIONS", "chrome-extension://abc", 204, true, false},
      {"preflight from elsewhere", "OPTIONS", "https://evil.example", 204, false, false},
      {"GET from localhost", "GET", "https://localhost:8000", 200, true, true},
      {"GET without origin", "GET", "", 200, false, true},
      {"POST refused, headers kept", "POST", "moz-extension://x", 401, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reached = false;
    https::Request req = Req(c.method);
    if (!c.origin.empty()) {
      req.headers.Set("Origin", c.origin);
    }
    https::Response res;
    chain(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(reached, c.reached);
    // The origin is echoed exactly as sent, and without an admitted one the header is absent,
    // which reads as an empty text here.
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.allow_origin ? c.origin : "");
    EXPECT_EQ(res.headers.Get("Vary"), c.allow_origin ? "Origin" : "");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(res.headers.Has("Access-Control-Max-Age"));
    if (c.method == "OPTIONS") {
      EXPECT_EQ(res.body, "");
    }
  }
  const std::string lines = log.Text();
  EXPECT_THAT(lines, Not(HasSubstr("OPTIONS")));  // a preflight is never logged
  // The expression has to match the whole text, so the lines come in the order of the table: the
  // two GETs, then the refused POST with its 401.
  EXPECT_THAT(lines,
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} GET /sign 200 [0-9.]+(ns|µs|ms|s)\n"
                           ".*GET /sign 200 .*\n"
                           ".*POST /sign 401 .*\n"));
}

TEST(LoggingTest, PathCannotForgeLines) {
  LogCapture log;
  https::Handler h = LoggingMiddleware([](https::Request&, https::Response&) {});
  // Written as it stands, the line feed would end the entry and the rest would read as a second,
  // genuine-looking one.
  https::Request req = Req("GET", "/x\n2024/01/01 00:00:00 POST /sign 200 1ms");
  https::Response res;
  h(req, res);
  EXPECT_THAT(log.Text(), HasSubstr("GET /x\\x0a2024/01/01"));
  // The single line feed is the one that closes the entry; the one from the path has become the
  // four characters \x0a.
  EXPECT_EQ(std::ranges::count(log.Text(), '\n'), 1);
}

TEST(EmailTest, NormalizeEmail) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"ann@example.org", "ann@example.org"},
      {"  Ann@Example.ORG \t", "ann@example.org"},
      {"Ann Lee <Ann.Lee@Example.org>", "ann.lee@example.org"},
      {"\"Lee, Ann\" < ANN@EXAMPLE.ORG >", "ann@example.org"},
      {"broken > order < ann@x.org", "broken > order < ann@x.org"},
      {"\xC3\x89LODIE@\xC3\x89XAMPLE.FR", "\xC3\xA9lodie@\xC3\xA9xample.fr"},
      {"\xE2\x80\x83 spaced@x.org\xC2\xA0", "spaced@x.org"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeEmail(c.in), c.want);
  }
}

TEST(EmailTest, ResolveProfileFromEmail) {
  config::Config cfg;
  cfg.active_profile = "main";
  cfg.email_map["Sales@Example.com"] = "sales";
  cfg.email_map["\xC3\x89lodie@example.fr"] = "elodie";
  EXPECT_EQ(ResolveProfileFromEmail(cfg, "Bob <SALES@example.COM>"), "sales");
  EXPECT_EQ(ResolveProfileFromEmail(cfg, "\xC3\x89LODIE@EXAMPLE.FR"), "elodie");
  // An unmapped address falls back to the active profile; once that is cleared, the answer is an
  // empty name and not an error.
  EXPECT_EQ(ResolveProfileFromEmail(cfg, "nobody@example.com"), "main");
  cfg.active_profile.clear();
  EXPECT_EQ(ResolveProfileFromEmail(cfg, "nobody@example.com"), "");
}

// A flag counts when it is positive and differs from the default. 8080 and 8000 look the same as
// no flag at all, so the configuration's 9100 and 9200 win over them.
TEST(PortsTest, FlagsDefaultsAndConfig) {
  config::Config with;
  with.service = config::ServiceConfig{.api_port = 9100, .static_port = 9200};
  config::Config empty_block;
  empty_block.service = config::ServiceConfig{};
  // The two ports are settled separately: the API port of 0 counts as unset and becomes 8080,
  // while 9200 beside it is still used.
  config::Config zero_api;
  zero_api.service = config::ServiceConfig{.api_port = 0, .static_port = 9200};
  const struct {
    std::string name;
    std::int64_t api_flag, static_flag;
    // A pointer, so that a row can stand for a service without any configuration by giving null.
    const config::Config* cfg;
    int api, statics;
  } kCases[] = {
      {"flag wins over config", 9000, 9001, &with, 9000, 9001},
      {"flag equal to the default yields to config", 8080, 8000, &with, 9100, 9200},
      {"no flag takes config", 0, 0, &with, 9100, 9200},
      {"negative is no flag", -5, -1, &with, 9100, 9200},
      {"no config", 0, 0, nullptr, 8080, 8000},
      {"empty service block", 0, 0, &empty_block, 8080, 8000},
      {"apiPort 0", 0, 0, &zero_api, 8080, 9200},
      {"no block at all", 0, 7000, &empty_block, 8080, 7000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Ports p = ResolvePorts(c.api_flag, c.static_flag, c.cfg);
    EXPECT_EQ(p.api, c.api);
    EXPECT_EQ(p.statics, c.statics);
  }
}

}  // namespace
}  // namespace quorvane::service
