// quorvane-service as a user and a browser extension meet it: the built program in a temporary home, on
// free ports, reached with libcurl, cpp-httplib's client and openssl s_client.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/text/format.h"
#include "test/service_process.h"
#include "test/test_ca.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using test::Fetch;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using test::ServiceOptions;
using test::ServiceProcess;
using ::testing::StartsWith;

// Compared byte for byte with what the program prints on standard error, so a change to the
// program's help text, its version included, has to be made here as well.
constexpr std::string_view kUsage = R"(Quorvane Service v2.2.0 — Plugin API Server

Usage: quorvane-service <action> [flags]

Actions:
  run                    Start the service (foreground)
  install                Install as a service (Windows service / macOS LaunchAgent)
  start                  Start the service
  stop                   Stop the service
  status                 Show service status
  uninstall              Remove the service
  --systemd              Print systemd unit file

Flags (for 'run'):
  --api-port PORT        API server port (default: 8080 or config.json)
  --static-port PORT     Static file server port (default: 8000 or config.json)

Configuration in ~/.quorvane/config.json:
  "service": { "apiPort": 8080, "staticPort": 8000, "syncIntervalMinutes": 15 }

On a business member's machine the service also polls the organisation
every syncIntervalMinutes (default 15, minimum 5) and installs the shared
profiles granted to this member. POST /sync on the API port runs a pass now.
)";

// The three hex escapes are the UTF-8 bytes of a dash; the blank after them matters, since a hex
// digit there would be read as part of the last escape. Unlike the other JSON replies in these
// tests, this body ends without a line break.
constexpr std::string_view kUnauthorized =
    "{\"error\":\"unauthorized \xE2\x80\x94 provide Authorization: Bearer <token> header\"}";

// Permission bits only: the mask drops the file type and the set-id bits. A failed stat records a
// test failure and yields 0, because st starts zeroed, so the caller's own comparison fails too
// instead of reading garbage.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty string and no
// failure here, so a caller has to compare the content with something that is not empty.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder the service is expected to stage signed files in, worked out here independently of
// the program. It hangs off the user's home, not off the Quorvane home, and carries the effective
// user id: for id 1000 it ends in Quorvane-1000/signed.
fs::path StagingDir(const test::TempHome& home) {
  return home.UserHome() / ("Quorvane-" + std::to_string(::geteuid())) / "signed";
}

// Runs the program to its end once per row and compares the exit status and both output streams in
// full, so a stray line on either stream fails the row.
TEST(CommandLineTest, ActionsAndTheirExitStatus) {
  const std::string program = test::ProgramPath("quorvane-service").native();
  // The systemd unit names the user the command runs as, so the expected text needs the account
  // name; an account without a passwd entry ends the test here, before the pointer is used.
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  // The unit names the home the command runs with.
  test::TempHome home;
  // Help that was asked for exits with 0, while a missing or unknown action prints the same text
  // and exits with 1. Both go to standard error; standard output is kept for the version line and
  // the unit file, so the unit can be redirected straight into a file.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } kCases[] = {
      {{"-v"}, 0, "quorvane-service v2.2.0\n", ""},
      {{"--version"}, 0, "quorvane-service v2.2.0\n", ""},
      {{"help"}, 0, "", std::string(kUsage)},
      {{"-h"}, 0, "", std::string(kUsage)},
      {{"--help", "ignored"}, 0, "", std::string(kUsage)},
      {{"version"}, 1, "", "Unknown action: version\n" + std::string(kUsage)},
      {{}, 1, "", std::string(kUsage)},  // standard input is no console: no wait for a key
      {{"--systemd"},
       0,
       "[Unit]\nDescription=Quorvane Universal Signing Service\nAfter=network.target\n\n[Service]\nExecStart=" +
           fs::canonical(program).native() +
           " run\nRestart=on-failure\nRestartSec=10\nUser=" + std::string(user->pw_name) +
           "\nEnvironment=QUORVANE_HOME=" + home.Path().native() +
           "\nLimitNOFILE=8192\nTasksMax=1536\n\n[Install]\nWantedBy=multi-user.target\n",
       ""},
  };
  for (const auto& c : kCases) {
    // The row without arguments needs a name of its own: indexing its empty vector would be
    // undefined behaviour.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto run = test::Run(program, c.args, home);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.stdout_text, c.out);
    EXPECT_EQ(run.stderr_text, c.err);
  }
}

// Without a Windows service control manager every action says so, then what works here instead (the
// systemd unit, as this user, with this home; nothing about Administrators), and leaves the home directory
// as it was.
TEST(CommandLineTest, ServiceActionsNeedAServiceManager) {
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  for (const char* action : {"install", "uninstall", "start", "stop", "status"}) {
    SCOPED_TRACE(action);
    // A new home for each action, so that the check for an empty folder at the end of the round
    // speaks of this action alone.
    test::TempHome home;
    auto run = test::Run(test::ProgramPath("quorvane-service"), {action}, home);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text,
              "Error connecting to service manager: no Windows service control manager on this system\n"
              "  Here the service runs under systemd: save what 'quorvane-service --systemd' prints as\n"
              "  /etc/systemd/system/quorvane.service; run as the user whose home it serves, it names that user and "
              "home:\n"
              "    User=" + std::string(user->pw_name) + "\n"
              "    Environment=QUORVANE_HOME=" + home.Path().native() + "\n"
              "  then: systemctl daemon-reload && systemctl enable --now quorvane (and systemctl status quorvane)\n");
    EXPECT_TRUE(fs::is_empty(home.Path()));
  }
}

// Flag errors exit with 2, apart from the 1 of an unknown action, and asking for help exits with
// 0.
TEST(CommandLineTest, RunFlags) {
  test::TempHome home;
  auto help = test::Run(test::ProgramPath("quorvane-service"), {"run", "-h"}, home);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.stderr_text, HasSubstr("API server port (default: 8080 or config.json)"));
  auto bad = test::Run(test::ProgramPath("quorvane-service"), {"run", "--api-port", "eighty"}, home);
  EXPECT_EQ(bad.exit_status, 2);
  // The bad value was given to the API port, yet the help for the static port is looked for: the
  // whole flag list is printed after an error, not just the entry of the flag at fault.
  EXPECT_THAT(bad.stderr_text, HasSubstr("Static file server port (default: 8000 or config.json)"));
  auto unknown = test::Run(test::ProgramPath("quorvane-service"), {"run", "--nope"}, home);
  EXPECT_EQ(unknown.exit_status, 2);
  // The three runs share one home, so this single check shows that none of them got as far as
  // writing a token.
  EXPECT_FALSE(fs::exists(home.Path() / "session-token"));
}

// One service, started fresh for each test.
class RunningServiceTest : public ::testing::Test {
 protected:
  // The token is read after the start because each start writes a new one. The fatal assertion
  // keeps a test body from running against a service that did not come up.
  void SetUp() override {
    service_ = ServiceProcess::Start(home_);
    ASSERT_TRUE(service_->Running());
    token_ = home_.Read("session-token");
  }
  // Tests that stop the service themselves, often to read its complete log, are skipped here. For
  // the others this is a check as well: whatever the test did, the service must still end with
  // status 0 on SIGTERM.
  void TearDown() override {
    if (service_ && service_->Running()) {
      EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Stderr();
    }
  }

  // Sends one request to the API server, or to the static server when `statics` is set. A failed
  // transfer is recorded as a test failure and gives a default response, so callers can read its
  // fields without a check of their own.
  http::Response Call(std::string method, std::string_view path, http::Headers headers = {}, std::string body = "",
                      bool statics = false) {
    auto res = Fetch(*service_, std::move(method), statics ? service_->StaticUrl(path) : service_->ApiUrl(path),
                     std::move(headers), std::move(body));
    EXPECT_TRUE(res) << res.error().Text();
    return res ? *res : http::Response{};
  }
  // Returned by value, so a test may append more headers to its own copy.
  http::Headers Bearer() const { return {{"Authorization", "Bearer " + token_}}; }

  // Raw sends a path exactly as given (libcurl would squash its dot segments).
  httplib::Result Raw(const std::string& path, bool statics = true) {
    // Certificate checks stay on, against the service's CA file, so these requests verify TLS as
    // well. Without the switched-off URL encoding the client could rewrite the percent escapes
    // that the path tests depend on. The result may hold an error, which the caller has to check
    // before using it.
    httplib::SSLClient c("127.0.0.1", statics ? service_->StaticPort() : service_->ApiPort());
    c.set_ca_cert_path(service_->ca_file.c_str());
    c.enable_server_certificate_verification(true);
    c.set_url_encode(false);
    return c.Get(path);
  }

  // Declared before service_ and so destroyed after it: the home outlives the process object that
  // works in it.
  test::TempHome home_;
  std::unique_ptr<ServiceProcess> service_;
  std::string token_;
};

// Walks the routes of the API server on a bare home, with neither config.json nor did.json; many
// of the expected bodies are the replies for exactly that state, so a file added to the home in
// SetUp would change them.
TEST_F(RunningServiceTest, RouteTable) {
  const std::string json = "application/json";
  // The rows also fix the order of the checks. DELETE /sign gives 405 with a token but 401 without
  // one, and PUT /nowhere without a token gives 401, not 404: the token is looked at before the
  // method and the route. GET and HEAD rows need no token. An empty `allow` means the reply must
  // carry no Allow value.
  const struct {
    std::string method;
    std::string path;
    bool token;
    int status;
    std::string body;  // "*" for any
    std::string allow;
  } kCases[] = {
      {"GET", "/auth-token", false, 200, "{\"token\":\"" + token_ + "\"}\n", ""},
      {"GET", "/health", false, 200,
       "{\"did_configured\":false,\"environment\":\"prod\",\"plugins\":{\"chrome\":{\"enabled\":true,\"type\":"
       "\"browser_extension\"},\"outlook\":{\"enabled\":false,\"type\":\"office_addin\"},\"thunderbird\":{"
       "\"enabled\":false,\"type\":\"mail_addon\"}},\"status\":\"running\",\"version\":\"2.2.0\"}\n",
       ""},
      {"HEAD", "/health", false, 200, "", ""},
      {"GET", "/plugins", false, 200, "*", ""},
      {"GET", "/did", false, 404, "{\"error\":\"DID not configured\"}\n", ""},
      {"GET", "/resolve-did", false, 400, "{\"error\":\"Missing ?email= parameter\"}\n", ""},
      {"GET", "/resolve-did?email=a@b.c", false, 404, "{\"error\":\"config.json not found\"}\n", ""},
      {"POST", "/sign", true, 400, "{\"error\":\"No files provided\"}\n", ""},
      {"POST", "/verify-email", true, 200,
       "{\"compared_headers\":null,\"did_domain_mismatch\":false,\"header_mismatches\":null,\"metadata\":null,"
       "\"spoofing_detected\":false,\"verified\":false}\n",
       ""},
      {"POST", "/verify-attachment", true, 200,
       "{\"did_domain_mismatch\":false,\"error\":\"Verification failed: failed to parse .vrfy file: failed to parse "
       ".vrfy JSON: want a JSON object, got null\",\"filename\":\"\",\"metadata\":null,"
       "\"reason\":\"verification_failed\",\"verified\":false}\n",
       ""},
      {"GET", "/verify-did", false, 400, "{\"error\":\"Missing url parameter\"}\n", ""},
      {"POST", "/verify-did", true, 400, "{\"error\":\"Missing url parameter\"}\n", ""},
      {"GET", "/cleanup", false, 200, "{\"deleted\":0,\"success\":true}\n", ""},
      {"POST", "/cleanup", true, 200, "{\"deleted\":0,\"success\":true}\n", ""},
      {"POST", "/sync", true, 200,
       "{\"results\":[{\"identity\":\"\",\"installed\":null,\"member_status\":\"\",\"not_modified\":false,"
       "\"pending_grants\":null,\"reason\":\"no config.json\",\"removed\":null,\"skipped\":true}],\"status\":"
       "\"done\"}\n",
       ""},
      {"GET", "/sign", false, 405, "405 method not allowed\n", "POST"},
      {"DELETE", "/sign", true, 405, "405 method not allowed\n", "POST"},
      {"DELETE", "/sign", false, 401, std::string(kUnauthorized), ""},
      {"PUT", "/health", true, 405, "405 method not allowed\n", "GET, HEAD"},
      {"PUT", "/verify-did", true, 405, "405 method not allowed\n", "GET, HEAD, POST"},
      {"PATCH", "/cleanup", true, 405, "405 method not allowed\n", "GET, HEAD, POST"},
      {"PUT", "/nowhere", false, 401, std::string(kUnauthorized), ""},
      {"GET", "/health/", false, 404, "404 page not found\n", ""},
      {"GET", "/Health", false, 404, "404 page not found\n", ""},
      {"GET", "/nowhere", false, 404, "404 page not found\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // An empty object is valid JSON, so the POST rows get past parsing and the replies come from
    // the missing fields, as with "No files provided".
    const std::string body = c.method == "POST" ? "{}" : "";
    http::Response res = Call(c.method, c.path, c.token ? Bearer() : http::Headers{}, body);
    EXPECT_EQ(res.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.Header("Allow"), c.allow);
    // The expected type follows from the expected body: a JSON object or the "*" row must be
    // application/json, the plain error texts text/plain. The HEAD row has an empty body and is
    // left out of the check.
    if (c.body.starts_with("{") || c.body == "*") {
      EXPECT_EQ(res.Header("Content-Type"), json);
    } else if (c.method != "HEAD") {
      EXPECT_THAT(std::string(res.Header("Content-Type")), StartsWith("text/plain"));
    }
  }
  // Pins the order of the JSON members: keys come sorted, as std::map holds them, and the fields
  // in the order of Plugin::JsonFields. Chrome shows no static_url because an empty one is
  // omitted.
  http::Response plugins = Call("GET", "/plugins");
  EXPECT_THAT(plugins.body,
              StartsWith("{\"chrome\":{\"name\":\"Chrome Extension\",\"type\":\"browser_extension\",\"api_endpoints\":"
                         "[\"/sign\",\"/verify-did\",\"/verify-email\",\"/verify-attachment\",\"/health\"],\"enabled\":"
                         "true},\"outlook\":{\"name\":\"Outlook Add-in\""));
  EXPECT_THAT(plugins.body, EndsWith("}}\n"));
}

// Both files are written while the service runs, so these replies also show that config.json and
// did.json are read on request and not just at the start.
TEST_F(RunningServiceTest, JsonEscapesAndDidBytes) {
  home_.Write("config.json", R"({"version":"3.5","profiles":{}})");
  http::Response res = Call("GET", "/resolve-did?email=a%3Cb%3E%26c");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"No profile mapped for a\\u003cb\\u003e\\u0026c\"}\n");

  // The odd blanks and the two line breaks at the end would be lost if the service parsed the
  // document and wrote it out again; the comparison below therefore demands the file's own bytes.
  const std::string did = "{ \"id\": \"did:web:example.com\" }\n\n";
  home_.Write("did.json", did);
  http::Response got = Call("GET", "/did");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, did);
  // The route table expects false for the same field on a home without did.json.
  EXPECT_THAT(Call("GET", "/health").body, HasSubstr("\"did_configured\":true"));
}

TEST_F(RunningServiceTest, CorsAsABrowserSeesIt) {
  const struct {
    std::string origin;
    bool admitted;
  } kOrigins[] = {
      {"chrome-extension://kcnhkahnjcbndmmehfkdnkjomaanaooo", true},
      {"moz-extension://0d4d4b6c-7c68-4a5c-9d5c-6a1b1f2e7a11", true},
      {"https://localhost:8443", true},
      {"http://127.0.0.1", true},
      {"https://localhost.attacker.example", false},
      {"https://127.0.0.1.attacker.example", false},
      {"https://attacker.example", false},
      {"", false},
  };
  for (const auto& o : kOrigins) {
    // Eight origins on two servers make sixteen rounds, each with a preflight and a plain GET;
    // both servers must apply the same rules.
    for (const bool statics : {false, true}) {
      SCOPED_TRACE(o.origin + (statics ? " static" : " api"));
      http::Headers h;
      // The empty entry stands for a request with no Origin header at all, not for a header with
      // an empty value.
      if (!o.origin.empty()) {
        h.push_back({"Origin", o.origin});
      }
      http::Headers preflight_headers = h;
      preflight_headers.push_back({"Access-Control-Request-Method", "POST"});
      preflight_headers.push_back({"Access-Control-Request-Headers", "authorization, content-type"});
      http::Response pre = Call("OPTIONS", "/sign", preflight_headers, "", statics);
      // Preflights get 204 whatever the origin, and without a token, since browsers send none with
      // them. A refusal shows only in the absent Allow-Origin header, which makes the browser hold
      // back the real request.
      EXPECT_EQ(pre.status, 204);
      EXPECT_EQ(pre.body, "");
      EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), o.admitted ? o.origin : "");
      // An echoed origin makes the reply depend on the request, so caches have to be told by Vary;
      // otherwise one origin's reply could be handed to another.
      EXPECT_EQ(pre.Header("Vary"), o.admitted ? "Origin" : "");
      EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
      // Without this header browsers keep replies to requests sent with cookies from the page. The
      // absent Max-Age leaves the lifetime of a cached preflight to the browser's default.
      EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "");
      EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "");

      // The reply is served either way; only the header tells the browser whether the page may read it.
      http::Response get = Call("GET", statics ? "/signed/none" : "/health", h, "", statics);
      // The static path names no file, so 404 is the normal reply there; the point is that the
      // status does not depend on the origin.
      EXPECT_EQ(get.status, statics ? 404 : 200);
      EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), o.admitted ? o.origin : "");
    }
  }
  // Errors need the CORS headers too: without them the extension would see a bare network failure
  // and could not tell that its token was refused.
  http::Response refused = Call("POST", "/sign", {{"Origin", "chrome-extension://abc"}}, "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "chrome-extension://abc");
  EXPECT_EQ(refused.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // Stopping first makes sure the log is complete before something is looked for that must not be
  // in it. TearDown then finds the service stopped and leaves it alone.
  service_->Stop(SIGTERM);
  EXPECT_THAT(service_->Stderr(), Not(HasSubstr("OPTIONS")));  // preflights are never logged
}

// A POST gets in with the exact word "Bearer" and the token in the header, or with the token in
// the query. The row with a lower-case header and a good query token shows that an unusable header
// does not spoil the query token.
TEST_F(RunningServiceTest, TokenRules) {
  const struct {
    std::string name;
    std::string path;
    http::Headers headers;
    int status;
  } kCases[] = {
      {"no token", "/cleanup", {}, 401},
      {"bearer header", "/cleanup", {{"Authorization", "Bearer " + token_}}, 200},
      {"query token", "/cleanup?token=" + token_, {}, 200},
      {"lower-case bearer", "/cleanup", {{"Authorization", "bearer " + token_}}, 401},
      {"lower-case bearer, query token", "/cleanup?token=" + token_, {{"Authorization", "bearer " + token_}}, 200},
      {"another token", "/cleanup", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token in upper case", "/cleanup?token=" + std::string(64, 'A'), {}, 401},
      {"empty query token", "/cleanup?token=", {}, 401},
      // A header value is taken as sent: no percent-escape in it is decoded.
      {"an escaped blank after Bearer", "/cleanup", {{"Authorization", "Bearer%20" + token_}}, 401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rows that are let in really run the cleanup, on a staging folder with nothing in it, so no
    // row affects the next.
    http::Response res = Call("POST", c.path, c.headers, "");
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.body, kUnauthorized);  // fixed body, no line break
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
    }
  }
  // The same route by GET, and the route that hands out the token, are open without one; otherwise
  // a client could never obtain its first token.
  EXPECT_EQ(Call("GET", "/cleanup").status, 200);
  EXPECT_EQ(Call("GET", "/auth-token").status, 200);
  service_->Stop(SIGTERM);
  const std::string log = service_->Stderr();
  // MatchesRegex has to match the entire log, hence the (.|\n)* at both ends. The middle reads
  // date, time, method, path, status and duration, with no room for a query string between path
  // and status.
  EXPECT_THAT(log, MatchesRegex("(.|\n)*[0-9/]{10} [0-9:]{8} POST /cleanup 401 [0-9.]+(ns|µs|ms|s)\n(.|\n)*"));
  // Rows above sent the token in the query as well as in a header, so logging a request target
  // with its query would be caught here.
  EXPECT_THAT(log, Not(HasSubstr(token_)));  // the token never reaches the log
}

// The token is 64 hex digits, which is 32 bytes, in a file only its owner can read. SIGINT is used
// here, the signal of Ctrl+C, while the other tests stop the service with SIGTERM; both have to
// end in a clean exit.
TEST_F(RunningServiceTest, SessionTokenFileAndCleanStop) {
  EXPECT_THAT(token_, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(Mode(home_.Path() / "session-token"), 0600u);
  EXPECT_EQ(Call("GET", "/auth-token").body, "{\"token\":\"" + token_ + "\"}\n");
  EXPECT_THAT(service_->Stdout(), HasSubstr("\nPress Ctrl+C to stop.\n"));
  EXPECT_EQ(service_->Stop(SIGINT), 0);
  // The token dies with the process, so a client that finds no file knows there is no service to
  // talk to.
  EXPECT_FALSE(fs::exists(home_.Path() / "session-token"));
  EXPECT_THAT(service_->Stderr(), HasSubstr("Shutting down..."));
}

// A leftover token file that others could read must not keep its mode when the new token goes into
// it, because writing into an existing file does not change its permissions.
TEST(SessionTokenTest, OlderWideFileBecomesPrivateAndNewTokenEachStart) {
  test::TempHome home;
  const fs::path file = home.Write("session-token", "stale");
  ::chmod(file.c_str(), 0644);
  auto first = ServiceProcess::Start(home);
  const std::string token1 = home.Read("session-token");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_NE(token1, "stale");
  // The stop has to come before the second start: a service refuses to run on a home that another
  // one still holds.
  EXPECT_EQ(first->Stop(SIGTERM), 0);
  auto second = ServiceProcess::Start(home);
  EXPECT_NE(home.Read("session-token"), token1);
  EXPECT_EQ(second->Stop(SIGTERM), 0);
}

// Checks the order of the start-up lines and not only their presence; other lines may stand
// between them.
TEST_F(RunningServiceTest, StartupLines) {
  const std::string log = service_->Stderr();
  const std::string lines[] = {
      "Quorvane Service v2.2.0\n",
      "  Env:    prod (default)\n",
      text::Sprintf("  API:    https://127.0.0.1:%d\n", service_->ApiPort()),
      text::Sprintf("  Static: https://127.0.0.1:%d\n", service_->StaticPort()),
      "  Signed: " + StagingDir(home_).native() + "\n",
      "  TLS:    " + (home_.Path() / "localhost.crt").native() + "\n",
      "  Plugins: 3 registered\n",
      "  Sync:   off (no member identity)\n",
      "TLS enabled: " + (home_.Path() / "localhost.crt").native() + "\n",
  };
  std::size_t at = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Each search begins where the previous match ended, which enforces the order. The assertion
    // has to be fatal: adding a length to npos would wrap round to a small offset, and the later
    // searches would start from the wrong place.
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << log;
    at = found + line.size();
  }
  // Both levels are private. The parent counts as much as the folder itself, as a later test shows
  // in which a parent open to others makes the service refuse the folder.
  EXPECT_EQ(Mode(StagingDir(home_)), 0700u);
  EXPECT_EQ(Mode(StagingDir(home_).parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(home_.Path() / "logs"));  // run without QUORVANE_LOG_FILE writes no file
}

// Sets up one file that may be served, one just outside the folder, and a link inside the folder
// that points to the private TLS key. Only the first may ever come back.
TEST_F(RunningServiceTest, StaticFiles) {
  const fs::path staging = StagingDir(home_);
  std::ofstream(staging / "report.pdf.vrfy") << "{\"sidecar\":1}";
  std::ofstream(staging.parent_path() / "secret.txt") << "outside";
  fs::create_symlink(home_.Path() / "localhost.key", staging / "key.vrfy");
  // The escapes stand for a dot (%2e), a slash (%2F) and a backslash (%5c), so the climb out of
  // the folder is tried plain, half encoded and fully encoded. Every refusal looks the same as a
  // missing file, and so tells the client nothing about what exists.
  const struct {
    std::string path;
    int status;
    std::string body;
  } kCases[] = {
      {"/signed/report.pdf.vrfy", 200, "{\"sidecar\":1}"},
      {"/signed/../secret.txt", 404, "404 page not found\n"},
      {"/signed/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/signed/%2E%2E%2Fsecret.txt", 404, "404 page not found\n"},
      {"/signed/..%5csecret.txt", 404, "404 page not found\n"},
      {"/signed/key.vrfy", 404, "404 page not found\n"},  // a link out of the folder
      {"/signed/missing.vrfy", 404, "404 page not found\n"},
      {"/signed/", 404, "404 page not found\n"},
      {"/plugin/outlook/index.html", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto res = Raw(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // The extension .vrfy gets the generic binary type, and the three caching headers cover
    // HTTP/1.1 and older caches alike, so that a browser fetches the file anew each time.
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
      EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
      EXPECT_EQ(res->get_header_value("Expires"), "0");
    }
  }
  // The static server has no token check and no request log.
  EXPECT_EQ(Call("POST", "/signed/report.pdf.vrfy", {}, "", true).status, 200);
  // Two entries go: the report and the link. Removing a link leaves its target alone, which the
  // check for the key file confirms, and the cleanup does not reach the file in the parent folder.
  http::Response cleaned = Call("POST", "/cleanup", Bearer());
  EXPECT_EQ(cleaned.body, "{\"deleted\":2,\"success\":true}\n");
  EXPECT_TRUE(fs::exists(home_.Path() / "localhost.key"));
  EXPECT_TRUE(fs::exists(staging.parent_path() / "secret.txt"));
  service_->Stop(SIGTERM);
  // The trailing slash in the pattern is needed: the start-up line that prints the staging folder
  // ends in /signed without one, and would match a shorter pattern.
  EXPECT_THAT(service_->Stderr(), Not(HasSubstr("/signed/")));
}

// Copies the program into a folder of its own, because the plug-in search starts from where the
// program lies: here bin, then its parent, the install folder.
TEST(StaticServerTest, PluginFoldersBesideTheProgram) {
  test::TempHome home;
  test::TempDir install;
  const fs::path bin = install.Path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(test::ProgramPath("quorvane-service"), bin / "quorvane-service");
  install.Write("bin/outlook-plugin/index.html", "<html>outlook</html>");
  install.Write("bin/outlook-plugin/commands.html", "commands");
  install.Write("thunderbird-plugin/manifest.json", "{\"tb\":1}");  // in the parent of the program's folder
  // A second Thunderbird folder, right beside the program. FindPluginDir tries the program's own
  // folder before the parent, so this copy with the value 2 has to win, as the manifest row below
  // expects.
  install.Write("bin/thunderbird-plugin/manifest.json", "{\"tb\":2}");
  auto service = ServiceProcess::Start(home, ServiceOptions{.program = bin / "quorvane-service"});
  ASSERT_TRUE(service->Running());
  auto plugins = Fetch(*service, "GET", service->ApiUrl("/plugins"));
  ASSERT_TRUE(plugins);
  // The address uses the name localhost and the port the static server really got, not the default
  // one.
  EXPECT_THAT(plugins->body, HasSubstr(text::Sprintf(
                                 "\"outlook\":{\"name\":\"Outlook Add-in\",\"type\":\"office_addin\",\"static_url\":"
                                 "\"https://localhost:%d/plugin/outlook/\"",
                                 service->StaticPort())));
  // The type is followed directly by api_endpoints: this entry has a folder but no static_url, and
  // an empty one is left out of the JSON.
  EXPECT_THAT(plugins->body, HasSubstr("\"thunderbird\":{\"name\":\"Thunderbird Add-on\",\"type\":\"mail_addon\","
                                       "\"api_endpoints\":[\"/sign\",\"/verify-email\",\"/verify-attachment\","
                                       "\"/health\"],\"enabled\":true}"));
  // The root of the static server falls through to the Outlook folder, so a file there answers
  // under two paths. The prefix without its final slash is not a folder request, and Chrome has no
  // folder, so both give 404.
  const struct {
    std::string path;
    int status;
    std::string body;
  } kCases[] = {
      {"/", 200, "<html>outlook</html>"},
      {"/commands.html", 200, "commands"},
      {"/plugin/outlook/commands.html", 200, "commands"},
      {"/plugin/outlook", 404, "404 page not found\n"},
      {"/plugin/chrome/x.js", 404, "404 page not found\n"},
      {"/plugin/thunderbird/manifest.json", 200, "{\"tb\":2}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto res = Fetch(*service, "GET", service->StaticUrl(c.path));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_EQ(service->Stop(SIGTERM), 0);
}

// Tries both servers with a client that offers only TLS 1.2, then with one that offers only TLS
// 1.3.
TEST_F(RunningServiceTest, OnlyTls13IsSpoken) {
  for (int port : {service_->ApiPort(), service_->StaticPort()}) {
    SCOPED_TRACE(port);
    const std::string addr = text::Sprintf("127.0.0.1:%d", port);
    auto old = test::Run("/usr/bin/openssl", {"s_client", "-connect", addr, "-tls1_2", "-servername", "localhost"});
    EXPECT_NE(old.exit_status, 0);
    // The refusal must come during the handshake, before a certificate is sent; the exit status
    // alone would not show that.
    EXPECT_THAT(old.stdout_text, Not(HasSubstr("BEGIN CERTIFICATE")));
    // By default s_client reports a bad certificate chain and carries on. With
    // -verify_return_error it fails instead, so a status of 0 stands for both the protocol and a
    // chain that leads to the CA file.
    auto modern = test::Run("/usr/bin/openssl", {"s_client", "-connect", addr, "-tls1_3", "-verify_return_error",
                                                 "-CAfile", service_->ca_file.native(), "-servername", "localhost"});
    EXPECT_EQ(modern.exit_status, 0) << modern.stderr_text;
    EXPECT_THAT(modern.stdout_text, HasSubstr("New, TLSv1.3, Cipher is "));
  }
}

// A second service on the home of a running one stops at once, naming the running one, and writes
// nothing: the token file, and so every client of the first, stays as it was, on the same ports or others.
TEST_F(RunningServiceTest, SecondServiceOnTheHomeStopsAtOnceAndWritesNothing) {
  // Pid and ports in the message are those of the first service, even in the round where the
  // second asks for others, so the second has to learn them from the home and not from its own
  // flags.
  const std::string running = text::Sprintf(
      "Error: a Quorvane service is already running on this home (%s): pid %d, API port %d, static port %d; stop "
      "it before starting another (Ctrl+C where it runs, or kill %d)\n",
      home_.Path().native(), service_->Pid(), service_->ApiPort(), service_->StaticPort(), service_->Pid());
  // With the same ports a failed bind could also stop the second service. The round with free
  // ports leaves the shared home as the only possible cause.
  const struct {
    std::string name;
    int api;
    int statics;
  } kCases[] = {
      {"same ports", service_->ApiPort(), service_->StaticPort()},
      {"other ports", test::FreePort(), test::FreePort()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The time is compared besides the content, since a rewrite with the same bytes would
    // otherwise go unnoticed.
    const auto token_file = fs::last_write_time(home_.Path() / "session-token");
    // This start is meant to fail, so there is no readiness to wait for; Wait returns the exit
    // status instead.
    auto second = ServiceProcess::Start(home_, ServiceOptions{.api_port = c.api, .static_port = c.statics,
                                                              .wait_ready = false});
    EXPECT_EQ(second->Wait(), 1);
    EXPECT_THAT(second->Stderr(), HasSubstr(running));
    EXPECT_THAT(second->Stderr(), Not(HasSubstr("Quorvane Service v")));  // stopped before its start-up
    EXPECT_EQ(home_.Read("session-token"), token_);
    EXPECT_EQ(fs::last_write_time(home_.Path() / "session-token"), token_file);
    EXPECT_EQ(Call("POST", "/cleanup", Bearer(), "").status, 200);  // the first one's clients still get in
  }
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  // The refused starts must not have taken over or upset the first one's files: its own stop still
  // removes the token and the lock.
  EXPECT_FALSE(fs::exists(home_.Path() / "session-token"));
  EXPECT_FALSE(fs::exists(home_.Path() / ".quorvane-service.lock"));
}

// A port held by another program fails the start before the token file is written, and the hint names
// what works on this system, not the Windows service commands.
TEST_F(RunningServiceTest, APortTakenElsewhereFailsBeforeTheTokenFile) {
  // A separate home rules out the lock of the running service as the reason for the failure, and
  // the free static port leaves the API port as the only clash.
  test::TempHome other;
  auto second = ServiceProcess::Start(other, ServiceOptions{.api_port = service_->ApiPort(),
                                                            .static_port = test::FreePort(), .wait_ready = false});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_THAT(second->Stderr(),
              HasSubstr(text::Sprintf("API server error: listen tcp 127.0.0.1:%d: bind: address already in use "
                                      "\xE2\x80\x94 is another program, or a Quorvane service of another home, "
                                      "using the port? Find it with 'ss -ltnp'; stop it, or choose other ports "
                                      "with --api-port and --static-port\n",
                                      service_->ApiPort())));
  EXPECT_THAT(second->Stderr(), Not(HasSubstr("quorvane-service status")));
  // Clients must not find a token for a service that never listened, so the ports have to be bound
  // before the file is written.
  EXPECT_FALSE(fs::exists(other.Path() / "session-token"));
  EXPECT_EQ(Call("GET", "/health").status, 200);  // the first one is untouched
}

// Bodies whose end the service cannot tell are refused before anything reads them, and at once: a
// transfer coding it cannot decode would otherwise wait for the connection to end. The reply comes ahead
// of the unread body and the connection closes (the exchange ends well within its time limit).
TEST_F(RunningServiceTest, BodyFramingItCannotFollowIsRefusedAtOnce) {
  // Written by hand because a regular HTTP client would not send contradictory framing headers.
  // Token and content type are valid, so nothing but the framing can cause a refusal.
  const std::string head = "POST /verify-attachment HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\n";
  // A length that contradicts itself or is no number gives 400, as does chunked when it is not the
  // last coding. Codings that end in chunked but cannot be decoded, and gzip alone, give 501.
  const struct {
    std::string name;
    std::string headers;
    std::string status_line;
  } kCases[] = {
      {"two lengths", "Content-Length: 2\r\nContent-Length: 40\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths in one header", "Content-Length: 2, 40\r\n", "HTTP/1.1 400 Bad Request"},
      {"a length that is no number", "Content-Length: 2x\r\n", "HTTP/1.1 400 Bad Request"},
      {"gzip", "Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented"},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      // Chunked framing that another coding follows says nothing of where the body ends.
      {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunked, then gzip in a second header", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       "HTTP/1.1 400 Bad Request"},
      // A repeated length that agrees is one length; the body then reaches the route.
      {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", "HTTP/1.1 200 OK"},
  };
  const std::string addr = text::Sprintf("127.0.0.1:%d", service_->ApiPort());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The body goes on without end as far as the service can tell: a coding it cannot decode has no end but
    // the connection's.
    const std::string request = head + c.headers + "Connection: close\r\n\r\n{}" + std::string(4096, ' ');
    // The request goes in on standard input. -ign_eof keeps the connection open after the input
    // ends, so the service cannot take a closed connection for the end of the body, and -quiet
    // keeps s_client's session report out of the output, which must begin with the status line. A
    // service that waits for more body runs into the limit of 30 seconds.
    auto run = test::Run("/usr/bin/openssl",
                         {"s_client", "-quiet", "-ign_eof", "-connect", addr, "-servername", "localhost", "-CAfile",
                          service_->ca_file.native()},
                         {}, request, std::chrono::seconds(30));
    EXPECT_FALSE(run.timed_out);
    // For the row with two equal lengths the body is just the two braces; the blanks after it lie
    // beyond the declared length and must not disturb the reply.
    EXPECT_THAT(run.stdout_text, StartsWith(c.status_line + "\r\n"));
  }
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

// The two GET routes that act (emptying the signed files, fetching a URL) refuse what a browser sends for a
// page whose origin is not admitted: an Origin that is not admitted, or a request marked as sent for
// another site without an admitted Origin; requests without those headers are served as before. The
// browser test sends the same from real pages.
TEST_F(RunningServiceTest, OtherSitesCannotEmptyTheSignedFilesOrFetchThroughTheService) {
  // An Origin, when present, decides alone: an admitted one passes even when marked cross-site,
  // any other is refused even when marked same-origin. Without an Origin the Sec-Fetch-Site value
  // decides, in either letter case: cross-site and same-site are refused, same-origin and none
  // pass. With neither header the request passes, as from a command-line client.
  const struct {
    std::string name;
    http::Headers headers;
    bool refused;
  } kCases[] = {
      {"no browser headers", {}, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"cross-site, upper case", {{"Sec-Fetch-Site", "Cross-Site"}}, true},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed by the user", {{"Sec-Fetch-Site", "none"}}, false},
      {"cross-site from an extension", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "chrome-extension://abc"}}, false},
      {"cross-site from a local page", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://localhost:8443"}}, false},
      {"cross-site from another origin", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://attacker.example"}}, true},
      {"cross-site from an opaque origin", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, true},
      // A WebSocket handshake carries an Origin but no Sec-Fetch-Site.
      {"another origin alone", {{"Origin", "http://127.0.0.2:8000"}}, true},
      {"a name under localhost alone", {{"Origin", "http://evil.localhost:8000"}}, true},
      {"an opaque origin alone", {{"Origin", "null"}}, true},
      {"same-origin from another origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://attacker.example"}}, true},
      {"an admitted origin alone", {{"Origin", "http://localhost:3000"}}, false},
  };
  const fs::path staged = StagingDir(home_) / "a.pdf.vrfy";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, because a round that is let in deletes it; that keeps the
    // expected count at exactly 1.
    std::ofstream(staged) << "{}";
    http::Response cleanup = Call("GET", "/cleanup", c.headers);
    // The address is one the service rejects by itself, so a request that is let in ends with a
    // validation error of status 400. That tells it apart from the 403 without needing a server to
    // fetch from.
    http::Response fetch = Call("GET", "/verify-did?url=https://127.0.0.1:1/", c.headers);
    if (c.refused) {
      const std::string body = "{\"error\":\"Refused: the request comes from a web page of another site\"}\n";
      EXPECT_EQ(cleanup.status, 403);
      EXPECT_EQ(cleanup.body, body);
      // The status alone could come after the deletion; the file still being there shows that the
      // refusal came first.
      EXPECT_TRUE(fs::exists(staged));
      EXPECT_EQ(fetch.status, 403);
      EXPECT_EQ(fetch.body, body);
    } else {
      EXPECT_EQ(cleanup.status, 200);
      EXPECT_EQ(cleanup.body, "{\"deleted\":1,\"success\":true}\n");
      EXPECT_EQ(fetch.status, 400);
      EXPECT_THAT(fetch.body, StartsWith("{\"error\":\"URL validation failed: "));
    }
  }
  // POST is refused alike, token or not: no page of another site has any business with these routes.
  http::Headers cross = Bearer();
  // The request carries a valid token, so the 403 can only come from this header.
  cross.push_back({"Sec-Fetch-Site", "cross-site"});
  EXPECT_EQ(Call("POST", "/cleanup", cross, "").status, 403);
}

// A stop takes the token file away only while it holds its own token.
TEST_F(RunningServiceTest, StopLeavesATokenFileItDidNotWrite) {
  // Has the length and the alphabet of a real token, so the service can tell that it is not its
  // own only by comparing the content.
  const std::string theirs(64, 'e');
  home_.Write("session-token", theirs);
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  EXPECT_EQ(home_.Read("session-token"), theirs);
}

// A home whose config.json names an API port and a static port of its own.
class PortsTest : public ::testing::Test {
 protected:
  // ConfigPorts picks two free ports for config.json and tells the start to wait for them; a start that
  // lost one of them picks them again.
  void ConfigPorts(ServiceOptions& o) {
    // Overwrites config.json on each call, so the file, the members and the options always agree
    // on the latest pick. The options carry the ports too, because that is where the start looks
    // for the service; the program itself learns them from the file.
    api = test::FreePort();
    statics = test::FreePort();
    home.Write("config.json",
               text::Sprintf(R"({"version":"3.5","service":{"apiPort":%d,"staticPort":%d}})", api, statics));
    o.api_port = api;
    o.static_port = statics;
  }

  // Filled by ConfigPorts and read by the assertions after the start, when they hold the ports of
  // the last try.
  test::TempHome home;
  int api = 0;
  int statics = 0;
};

// A flag that repeats the default port counts as not given, so config.json wins over an explicit
// 8080 or 8000. The arguments also mix one and two dashes, and "=" with a separate value, to cover
// the accepted spellings.
TEST_F(PortsTest, ConfigPortsApplyWithoutFlagsOrWithDefaultFlags) {
  auto by_config =
      ServiceProcess::Start(home, ServiceOptions{.args = {"run", "--api-port=8080", "-static-port", "8000"},
                                                 .pick_ports = [&](ServiceOptions& o) { ConfigPorts(o); }});
  ASSERT_TRUE(by_config->Running());
  EXPECT_THAT(by_config->Stderr(), HasSubstr(text::Sprintf("  API:    https://127.0.0.1:%d\n", api)));
  EXPECT_EQ(by_config->Stop(SIGTERM), 0);

  int flag_api = 0;
  auto by_flag = ServiceProcess::Start(home, ServiceOptions{.pick_ports = [&](ServiceOptions& o) {
                                         // Has to run first: it points the options at the port
                                         // from config.json, and the lines after it replace the
                                         // API port with the one from the flag. The static flag of
                                         // 0 leaves that port to the file, so one start shows both
                                         // rules.
                                         ConfigPorts(o);
                                         flag_api = test::FreePort();
                                         o.args = {"run", "--api-port", std::to_string(flag_api), "--static-port", "0"};
                                         o.api_port = flag_api;
                                       }});
  ASSERT_TRUE(by_flag->Running());
  EXPECT_EQ(by_flag->ApiPort(), flag_api);
  EXPECT_THAT(by_flag->Stderr(), HasSubstr(text::Sprintf("  Static: https://127.0.0.1:%d\n", statics)));
  EXPECT_EQ(by_flag->Stop(SIGTERM), 0);
}

// A port another process took between its pick and the service's bind costs one more try, not the test.
TEST_F(PortsTest, AStartThatLostItsPortIsTriedOnNewPorts) {
  const int taken = test::ClosedPort();
  int tries = 0;
  // The callback runs once for each try. The first try gets a port that the service cannot have
  // and later ones a free port, so exactly two tries are expected: fewer would mean that the clash
  // never happened, more that a good start was thrown away.
  auto service = ServiceProcess::Start(home, ServiceOptions{.pick_ports = [&](ServiceOptions& o) {
                                         ++tries;
                                         o.api_port = tries == 1 ? taken : test::FreePort();
                                         o.static_port = test::FreePort();
                                         o.args = {"run", "--api-port", std::to_string(o.api_port), "--static-port",
                                                   std::to_string(o.static_port)};
                                       }});
  ASSERT_TRUE(service->Running());
  EXPECT_EQ(tries, 2);
  EXPECT_NE(service->ApiPort(), taken);
  EXPECT_EQ(Fetch(*service, "GET", service->ApiUrl("/health"))->status, 200);
  EXPECT_EQ(service->Stop(SIGTERM), 0);
}

// A port flag takes 0 (none given: config.json or the default) to 65535; anything else is a flag error
// before anything starts, never a number wrapped into another port or taken for no flag.
TEST_F(PortsTest, APortFlagOutsideZeroTo65535IsAFlagError) {
  // Two flags with three values each make six runs, all of which must end on their own before the
  // time limit.
  for (const std::string flag : {"--api-port", "--static-port"}) {
    // Cut to 16 bits, these values would turn into usable ones: -1 into 65535, 65536 into 0, which
    // means no flag, and 99999 into 34463. The program has to refuse them before such a
    // conversion.
    for (const std::string value : {"-1", "65536", "99999"}) {
      SCOPED_TRACE(flag + " " + value);
      auto run = test::Run(test::ProgramPath("quorvane-service"), {"run", flag, value}, home, "",
                           std::chrono::seconds(20));
      EXPECT_EQ(run.exit_status, 2);
      // The message writes the flag with one dash whatever was typed: substr(2) takes both off
      // "--api-port", and the format puts one back.
      EXPECT_THAT(run.stderr_text, StartsWith(text::Sprintf("invalid value %q for flag -%s: value out of range\n",
                                                            value, flag.substr(2))));
      EXPECT_THAT(run.stderr_text, HasSubstr("API server port (default: 8080 or config.json)"));
      EXPECT_FALSE(fs::exists(home.Path() / "session-token"));
    }
  }

  // Zero on both flags falls back to the ports that ConfigPorts wrote to the file.
  auto zero = ServiceProcess::Start(home, ServiceOptions{.args = {"run", "--api-port", "0", "--static-port", "0"},
                                                         .pick_ports = [&](ServiceOptions& o) { ConfigPorts(o); }});
  ASSERT_TRUE(zero->Running());
  EXPECT_THAT(zero->Stderr(), HasSubstr(text::Sprintf("  API:    https://127.0.0.1:%d\n", api)));
  EXPECT_EQ(zero->Stop(SIGTERM), 0);

  // The highest port is taken as it is; whether it can be bound here does not matter to the flag.
  auto highest = ServiceProcess::Start(
      home, ServiceOptions{.args = {"run", "--api-port", "65535"},
                           .wait_ready = false,
                           .pick_ports = [&](ServiceOptions& o) { ConfigPorts(o); }});
  // This start may fail to bind, so readiness cannot be waited for, and the log is polled for up
  // to 20 seconds instead. The static line is printed after the API line, so once it is there the
  // line under test is there too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (highest->Stderr().find("  Static: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(highest->Stderr(), HasSubstr("  API:    https://127.0.0.1:65535\n"));
  // The status is not checked, since the process may already have ended by itself if the port
  // could not be bound.
  highest->Stop(SIGTERM);
}

// Two starts on one home: the first makes the certificate, the second must find and use it. A new
// pair at each start would break every client that has come to trust the old one.
TEST(CertificateTest, MadeOnceThenReused) {
  test::TempHome home;
  auto first = ServiceProcess::Start(home);
  ASSERT_TRUE(first->Running());
  EXPECT_THAT(first->Stderr(),
              HasSubstr("Generating self-signed TLS cert at " + (home.Path() / "localhost.crt").native()));
  EXPECT_EQ(first->Stop(SIGTERM), 0);
  const std::string cert = home.Read("localhost.crt");
  auto second = ServiceProcess::Start(home);
  ASSERT_TRUE(second->Running());
  EXPECT_THAT(second->Stderr(), Not(HasSubstr("Generating")));
  // Compares the bytes as well, in case a new certificate was made without the log line.
  EXPECT_EQ(home.Read("localhost.crt"), cert);
  EXPECT_EQ(Fetch(*second, "GET", second->ApiUrl("/health"))->status, 200);
  EXPECT_EQ(second->Stop(SIGTERM), 0);
}

// A temporary folder plays Program Files through the environment variable of that name, with a
// bundle in its Quorvane subfolder.
TEST(CertificateTest, InstalledBundleWithThePasswordSetting) {
  test::TempHome home;
  test::TempDir pf;
  fs::create_directories(pf.Path() / "Quorvane");
  auto tls = test::WriteTestTls(pf.Path());
  ASSERT_TRUE(tls);
  // Packs certificate, key and CA into the bundle under a password that only the second start
  // below is told.
  auto exported =
      test::Run("/usr/bin/openssl", {"pkcs12", "-export", "-in", tls->cert_file.native(), "-inkey",
                                     tls->key_file.native(), "-certfile", tls->ca_file.native(), "-passout",
                                     "pass:installer-pw", "-out", (pf.Path() / "Quorvane" / "localhost.pfx").native()});
  ASSERT_EQ(exported.exit_status, 0) << exported.stderr_text;

  // The shipped default does not open it: a warning, then the self-signed pair.
  auto wrong = ServiceProcess::Start(home, ServiceOptions{.env = {"ProgramFiles=" + pf.Path().native()}});
  // A bundle that does not open must not stop the service; it only costs a warning and the step
  // down to the home's own certificate.
  ASSERT_TRUE(wrong->Running());
  EXPECT_THAT(wrong->Stderr(),
              HasSubstr("Warning: pfx in " + (pf.Path() / "Quorvane").native() + " unusable: decode pkcs12: "));
  EXPECT_THAT(wrong->Stderr(), HasSubstr("TLS enabled: " + (home.Path() / "localhost.crt").native()));
  EXPECT_EQ(wrong->Stop(SIGTERM), 0);

  // The home still holds the self-signed pair from the first start, so this also shows that a
  // bundle that opens is preferred to an existing pair.
  auto right = ServiceProcess::Start(
      home, ServiceOptions{.env = {"ProgramFiles=" + pf.Path().native(), "QUORVANE_PKCS12_PASSWORD=installer-pw"}});
  ASSERT_TRUE(right->Running());
  EXPECT_THAT(right->Stderr(), HasSubstr("TLS enabled: " + (pf.Path() / "Quorvane" / "localhost.pfx").native()));
  right->ca_file = tls->ca_file;  // the served chain leads to the test CA
  auto health = Fetch(*right, "GET", right->ApiUrl("/health"));
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(right->Stop(SIGTERM), 0);
}

// The home is placed below a regular file, where no folder can be made. This fails even for root,
// which a folder with its write permission taken away would not.
TEST(CertificateTest, NoCertificateAtAllIsFatal) {
  test::TempHome home;
  test::TempDir dir;
  dir.Write("file", "");
  auto service = ServiceProcess::Start(
      home, ServiceOptions{.env = {"QUORVANE_HOME=" + (dir.Path() / "file" / "home").native()}, .wait_ready = false});
  EXPECT_EQ(service->Wait(), 1);
  const std::string log = service->Stderr();
  EXPECT_THAT(log, HasSubstr("Warning: could not generate self-signed cert: mkdir cert dir: "));
  EXPECT_THAT(log, Not(HasSubstr("session token")));  // a start that cannot serve writes no token
  // The message has to be the last thing logged: nothing of the start may go on after it.
  EXPECT_THAT(log, EndsWith("TLS cert not available and auto-generation failed. Expected localhost.crt+localhost.key "
                            "(or localhost.pfx) in the install dir or ~/.quorvane.\n"));
}

// The old log is exactly 5 << 20 = 5,242,880 bytes, so a file that has just reached the limit must
// already be rotated when the service opens it.
TEST(LogFileTest, RotatesAtFiveMebibytesWithOneBackup) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path log = dir.Path() / "new" / "service.log";
  fs::create_directories(log.parent_path());
  const std::string old(5 << 20, 'o');
  std::ofstream(log) << old;
  std::ofstream(log.native() + ".1") << "older backup";
  auto service = ServiceProcess::Start(home, ServiceOptions{.env = {"QUORVANE_LOG_FILE=" + log.native()}});
  ASSERT_TRUE(service->Running());
  ASSERT_TRUE(Fetch(*service, "GET", service->ApiUrl("/health")));
  EXPECT_EQ(service->Stop(SIGTERM), 0);
  // The previous log has replaced the text "older backup", so one earlier generation is kept and
  // not two.
  EXPECT_EQ(ReadFile(log.native() + ".1"), old);
  const std::string fresh = ReadFile(log);
  // The whole file has to match, so the first line of the new log is the "Logging to" line and
  // nothing of the old one is left. The path goes into the pattern as it is, so it must not
  // contain characters that would break a regular expression.
  EXPECT_THAT(fresh, MatchesRegex("[0-9/]{10} [0-9:]{8} Logging to " + log.native() + "\n(.|\n)*"));
  EXPECT_THAT(fresh, HasSubstr(" GET /health 200 "));
  EXPECT_THAT(fresh, HasSubstr("Shutting down..."));
  // The log file comes in addition to standard error and does not replace it.
  EXPECT_THAT(service->Stderr(), HasSubstr("Logging to " + log.native()));
  EXPECT_FALSE(fs::exists(log.native() + ".1.1"));
}

// Two levels are missing here, so the service has to make more than the last folder. The log gets
// the same private modes as the token file and the staging folder.
TEST(LogFileTest, FolderIsMadeForTheFile) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path log = dir.Path() / "a" / "b" / "service.log";
  auto service = ServiceProcess::Start(home, ServiceOptions{.env = {"QUORVANE_LOG_FILE=" + log.native()}});
  ASSERT_TRUE(service->Running());
  EXPECT_EQ(service->Stop(SIGTERM), 0);
  EXPECT_EQ(Mode(log.parent_path()), 0700u);
  EXPECT_EQ(Mode(log), 0600u);
  EXPECT_THAT(ReadFile(log), HasSubstr("Quorvane Service v2.2.0"));
}

// Failed writes to standard error must neither end the service nor keep a line from the file; a
// service without a console would otherwise lose its log.
TEST(LogFileTest, LinesReachTheFileWhenStandardErrorIsGone) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path log = dir.Path() / "service.log";
  auto service =
      ServiceProcess::Start(home, ServiceOptions{.env = {"QUORVANE_LOG_FILE=" + log.native()}, .broken_stderr = true});
  ASSERT_TRUE(service->Running());
  auto health = Fetch(*service, "GET", service->ApiUrl("/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(service->Stop(SIGTERM), 0);
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("Quorvane Service v2.2.0"));
  EXPECT_THAT(text, HasSubstr(" GET /health 200 "));
  EXPECT_THAT(text, HasSubstr("Shutting down..."));
}

// The folder exists before the start with a parent that others may enter. The service must neither
// repair it nor use it: it warns, runs on, and leaves staging off.
TEST(StagingTest, AFolderOthersCanEnterIsNotUsed) {
  test::TempHome home;
  const fs::path staging = StagingDir(home);
  fs::create_directories(staging);
  ::chmod(staging.parent_path().c_str(), 0755);
  // Stands for a file that somebody else put there; it must be neither served nor deleted.
  std::ofstream(staging / "planted.vrfy") << "x";
  auto service = ServiceProcess::Start(home);
  ASSERT_TRUE(service->Running());
  EXPECT_THAT(service->Stderr(), HasSubstr("Warning: signed files are not staged for download: "));
  auto cleaned = Fetch(*service, "GET", service->ApiUrl("/cleanup"));
  ASSERT_TRUE(cleaned);
  // A count of 0 while the file still exists shows that the cleanup does not touch a folder that
  // was turned down at the start.
  EXPECT_EQ(cleaned->body, "{\"deleted\":0,\"success\":true}\n");
  EXPECT_TRUE(fs::exists(staging / "planted.vrfy"));
  auto served = Fetch(*service, "GET", service->StaticUrl("/signed/planted.vrfy"));
  ASSERT_TRUE(served);
  // The file is there and readable, so the 404 can only come from the static server not using the
  // folder.
  EXPECT_EQ(served->status, 404);
  EXPECT_EQ(service->Stop(SIGTERM), 0);
}

TEST_F(RunningServiceTest, ALongFileNameComesBackWholeAndExact) {
  // The name is most of the body: read in place or copied, and sent back as it is written out.
  const std::string plain_name = [] {
    std::string name;
    // 2 << 20 is 2,097,152 rounds of four bytes, two letters and one two-byte character, which
    // makes a name of 8 MiB.
    for (int i = 0; i < (2 << 20); ++i) {
      name += "ab\xC3\xA9";
    }
    return name;
  }();
  // One mebibyte of plain text before the special characters, so that the escapes come late in a
  // long name and the part already handled has to survive them.
  const std::string tail = std::string(1 << 20, 'x');
  const struct {
    std::string_view name;
    std::string body;
    std::string written;  // the name as the reply writes it
  } kCases[] = {
      {"plain UTF-8", R"({"filename":")" + plain_name + R"(","file_content":"YWJj"})", plain_name},
      {"escapes, a bad byte and markup", "{\"filename\":\"" + tail + "\\\"<\\u00e9\\n\xFF&\",\"file_content\":\"YWJj\"}",
       tail + "\\\"\\u003c\xC3\xA9\\n\xEF\xBF\xBD\\u0026"},
      {"the last of names that differ in case",
       R"({"FILENAME":")" + tail + R"(","file_content":"YWJj","filename":")" + plain_name + R"("})", plain_name},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Call("POST", "/verify-attachment", Bearer(), c.body);
    EXPECT_EQ(res.status, 200);
    // Rules out that the test client cut the long reply short, which would look like a fault of
    // the service.
    EXPECT_FALSE(res.truncated);
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both strings on a failure,
    // megabytes of them. The message shows the first 300 bytes instead.
    EXPECT_TRUE(res.body ==
                "{\"did_domain_mismatch\":false,\"error\":\"Verification failed: failed to parse .vrfy file: failed to "
                "parse .vrfy JSON: want a JSON object, got null\",\"filename\":\"" + c.written +
                    "\",\"metadata\":null,\"reason\":\"verification_failed\",\"verified\":false}\n")
        << res.body.substr(0, 300);
  }
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

TEST_F(RunningServiceTest, OversizedBodiesAreRefusedAsTheRouteSays) {
  // 10 << 20 is 10,485,760 bytes, the most that /sign reads.
  const std::size_t kTen = std::size_t{10} << 20;
  // Exactly the limit is read (and then found to name no file); one byte more is "Invalid JSON".
  std::string at_limit = "{\"files\":[],\"pad\":\"";
  // The opening text is 19 bytes and the closing quote and brace are 2, so 10,485,739 filler
  // letters bring the body to the limit exactly. The size is taken before the append changes the
  // string.
  at_limit += std::string(kTen - at_limit.size() - 2, 'p') + "\"}";
  ASSERT_EQ(at_limit.size(), kTen);
  http::Response read = Call("POST", "/sign", Bearer(), at_limit);
  EXPECT_EQ(read.status, 400);
  EXPECT_EQ(read.body, "{\"error\":\"No files provided\"}\n");
  std::string over = at_limit;
  // The extra letter goes in front of the closing quote and brace, so the body stays valid JSON
  // and only its length can be the reason for the refusal.
  over.insert(over.size() - 2, "p");
  http::Response refused = Call("POST", "/sign", Bearer(), over);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"Invalid JSON\"}\n");
  http::Response email = Call("POST", "/verify-email", Bearer(), std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(email.status, 400);
  EXPECT_EQ(email.body, "{\"error\":\"Invalid JSON\"}\n");
  // 40 MiB of opening braces would nest as deep as the body is long. The service must answer
  // without running out of stack, and the health check at the end confirms that it lived on.
  http::Response huge = Call("POST", "/verify-attachment", Bearer(), std::string(40 << 20, '{'));
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, "{\"error\":\"Invalid JSON\"}\n");
  // Without the token the body is never read: 401 comes first.
  EXPECT_EQ(Call("POST", "/sign", {}, over).status, 401);
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

// Throws the reply body away. libcurl takes any return value other than the full count for a write
// error and aborts the transfer; with no callback set it would print the bodies to standard
// output.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// A load test with two aims: every request succeeds over kept-alive connections, and afterwards
// the service holds no more descriptors or threads than before.
TEST_F(RunningServiceTest, TenThousandRequestsOnSixtyFourConnections) {
  constexpr int kConnections = 64;
  constexpr int kRequests = 10'000;
  // The service counts as started once it holds its ports, which it binds before its listener threads
  // exist: one answer from each server shows both threads run. The least seen just after is the baseline,
  // so that the warm-up's own connection threads, on their way out, do not raise it.
  EXPECT_EQ(Call("GET", "/health").status, 200);
  // Any reply will do here, a 404 included; the request only has to show that the static server's
  // thread answers.
  EXPECT_NE(Call("GET", "/", {}, "", true).status, 0);
  int fds_before = service_->OpenFds();
  int threads_before = service_->Threads();
  // Twenty samples, ten milliseconds apart. A baseline taken too high would hide a small leak in
  // the comparison at the end.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds_before = std::min(fds_before, service_->OpenFds());
    threads_before = std::min(threads_before, service_->Threads());
  }
  // Shared by all client threads, hence atomic; the totals are read after the joins.
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<long> connections_opened{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    // 10,000 over 64 gives 156 with 16 left over, so the first 16 clients send 157 requests and
    // the other 48 send 156: 2,512 + 7,488 = 10,000.
    const int share = kRequests / kConnections + (c < kRequests % kConnections ? 1 : 0);
    // `share` and `c` are captured by value because both are gone or changed by the next round,
    // while the thread may still be starting. The counters are captured by reference and outlive
    // the threads, which are joined below.
    clients.emplace_back([&, share, c] {
      // One handle for each thread: a libcurl handle must not be used by two threads at once, and
      // it keeps its connection open between transfers, which the connection count relies on.
      CURL* curl = curl_easy_init();
      // Even clients ask for the health report and odd ones for the token; both routes answer a
      // GET without a token.
      const std::string url = service_->ApiUrl(c % 2 == 0 ? "/health" : "/auth-token");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_CAINFO, service_->ca_file.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
      // Keeps libcurl from using signals for its timeouts, which would be unreliable in a process
      // with many threads.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
      for (int i = 0; i < share; ++i) {
        long status = 0;
        long opened = 0;
        if (curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
          ++ok;
        } else {
          ++failed;
        }
        // Gives the number of new connections the last transfer needed: 1 for a client's first
        // request and 0 for each one that reuses the connection. The sum over all clients is
        // therefore the number of connections opened.
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
        connections_opened += opened;
      }
      curl_easy_cleanup(curl);
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(connections_opened.load(), kConnections);  // kept alive: one connection per client
  // Every connection's descriptor and thread goes when the clients have gone. On a loaded machine the last
  // connection threads can take seconds to be scheduled and finish, so the wait is long; a leak never ends it.
  int fds = 0;
  int threads = 0;
  // Up to 3,000 rounds of ten milliseconds, about 30 seconds, left as soon as both counts are back
  // at the baseline.
  for (int i = 0; i < 3000; ++i) {
    fds = service_->OpenFds();
    threads = service_->Threads();
    if (fds <= fds_before && threads <= threads_before) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At most, not equal: the counts may also fall below the baseline. After a wait that ran out,
  // these two checks report which of the counts stayed high.
  EXPECT_LE(fds, fds_before);
  EXPECT_LE(threads, threads_before);
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace quorvane::service
