// quorvane-test-remote as a user runs it: the built binary against a double of the hosted site on loopback,
// whose DID resolution fetches real documents from nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "build_settings.h"
#include "platform/text/format.h"
#include "test/nginx_harness.h"
#include "test/pty.h"
#include "test/report_lines.h"
#include "test/site_double.h"
#include "test/testing.h"

namespace quorvane::testremote {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Row = test::SummaryRow;
using Switches = test::SiteDouble::Switches;
using test::Passing;

std::string Plain(const std::string& text) { return test::PlainText(text); }
std::vector<Row> Rows(const std::string& out) { return test::SummaryRows(out); }

// Builds a DID document as JSON text: `methods` keys named "#key-0" upwards and one service
// "#files", all under `did`. With 2 the ids end in "#key-0" and "#key-1". The DID is inserted
// without escaping, so it must hold no quote or backslash. The tests look for the same ids and
// counts in the report.
std::string Document(std::string_view did, int methods) {
  std::string vms;
  for (int i = 0; i < methods; ++i) {
    // The comma goes before each entry but the first, so the array stays valid JSON for one key,
    // several or none.
    vms += text::Sprintf(R"(%s{"id":"%s#key-%d","type":"Ed25519VerificationKey2020"})", i == 0 ? "" : ",", did, i);
  }
  return text::Sprintf(
      R"({"id":"%s","verificationMethod":[%s],"service":[{"id":"%s#files","serviceEndpoint":"https://files.example"}]})",
      did, vms, did);
}

// The two servers shared by the whole suite. Members are destroyed in reverse order, so the site
// double goes before the nginx it fetches documents from.
struct World {
  std::unique_ptr<test::NginxServer> nginx;
  std::unique_ptr<test::SiteDouble> site;
};
// Set as the last step of the suite's set-up, so null means that a server did not start.
World* world = nullptr;

// Runs the built binary as a child process against servers started once for the suite. Tests judge
// a run by its exit status, its report and the requests that reached the double, which is reset
// before each test.
class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The servers are held in a local until all is set up: a failed ASSERT returns from here, the
    // local frees what was started, and `world` stays null.
    auto w = std::make_unique<World>();
    auto nginx = test::NginxServer::Start();
    ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
    w->nginx = std::move(*nginx);
    // nginx has to be up by now, because the double is started with its CA file.
    auto site = test::SiteDouble::Start(w->nginx->CaFile());
    ASSERT_TRUE(site.has_value()) << site.error().Text();
    w->site = std::move(*site);
    // The organisation's domain and nginx's own are served by nginx.
    w->nginx->PublishDid("", Document(build::kSiteOrgDID, 2));
    // nginx's own DID holds its port, which is known only once it runs, so the DID is asked from
    // the server. The key counts differ, 2 for the organisation and 3 here, so a report that mixed
    // up the documents would show.
    w->nginx->PublishDid("user:alice", Document(w->nginx->Did("user:alice"), 3));
    // substr(8) cuts the eight characters of "did:web:", so "did:web:h%3A8443" would give
    // "h%3A8443", its port still percent-encoded.
    w->site->ServeDomain(std::string(build::kSiteOrgDID.substr(8)), w->nginx->Origin());
    w->site->ServeDomain(w->nginx->Did().substr(8), w->nginx->Origin());
    world = w.release();
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds after a failed set-up.
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the bodies use `world` without
    // checking it.
    ASSERT_NE(world, nullptr);
    world->site->Reset();
  }

  // The client verifies the server against the system's trusted roots, so the double's CA file is
  // passed in as SSL_CERT_FILE; without it the HTTPS requests would fail.
  static test::RunResult Remote(std::vector<std::string> args) {
    return test::Run(test::ProgramPath("quorvane-test-remote"), args,
                     {"SSL_CERT_FILE=" + world->site->CaFile().native(), "SSL_CERT_DIR"});
  }
  // Puts "-base" first and `extra` after it, so a positional argument in `extra` cannot stop the
  // base from being parsed.
  static test::RunResult Against(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-base", world->site->Origin()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Remote(args);
  }
  // Queries gives the decoded "did" of every did-resolve request, in order.
  static std::vector<std::string> ResolvedDIDs() {
    std::vector<std::string> out;
    for (const test::SeenRequest& seen : world->site->Requests()) {
      // Requests to other endpoints are skipped while duplicates stay, so a test can compare the
      // complete list of resolutions with what it expects.
      if (seen.request.path == "/api/v1/did-resolve") {
        out.emplace_back(seen.request.Query("did"));
      }
    }
    return out;
  }
};

TEST_F(RemoteTest, HealthySiteRowsInRunOrder) {
  // Listing the asset as signed is what makes the run print "VRFY found". An unlisted one is
  // answered with 404, which is reported as information and still passes.
  world->site->Set({.signed_assets = {std::string(build::kSignedAssetURL)}});
  const std::string alice = world->nginx->Did("user:alice");  // "did:web:127.0.0.1%3A<port>:user:alice"
  auto run = Against({"-did", alice});
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  EXPECT_EQ(run.stderr_text, "");
  // Nine rows: DID_CUSTOM is there because of "-did", and a run without it has eight.
  EXPECT_THAT(Rows(run.stdout_text),
              ElementsAreArray(Passing({"REG_HEALTH", "VERIFY_HEALTH", "DID_RESOLVE", "DID_INVALID", "DID_CUSTOM",
                                        "VRFY_CHECK", "VERIFY_ADV", "CORS", "WEB_PAGES"})));
  const std::string out = Plain(run.stdout_text);
  // The widths and the closing blank line repeat the format of VersionTable in run.cc; a change
  // there has to be made here too.
  EXPECT_THAT(out, HasSubstr(text::Sprintf("  API Versions:\n    %-35s 1.4.2\n    %-35s 2.3.0\n    %-35s available\n\n",
                                           build::kRegistrationAPILabel, build::kVerificationAPILabel,
                                           "Post-Quantum (ML-DSA-44)")));
  EXPECT_THAT(out, HasSubstr("  ✓ Version: 2.3.0\n  ✓ Post-quantum (ML-DSA-44): YES\n"));
  const std::string domain(build::kSiteOrgDID.substr(8));
  EXPECT_THAT(out, HasSubstr("✓ " + domain + " org DID resolved\n  ℹ 2 verification method(s)\n"));
  EXPECT_THAT(out, HasSubstr("✓ Resolved: " + alice + "\n"));
  EXPECT_THAT(out, HasSubstr("✓ 3 verification method(s)\n    " + alice + "#key-0  [Ed25519VerificationKey2020]\n"));
  EXPECT_THAT(out, HasSubstr("ℹ 1 service(s)\n    " + alice + "#files  → https://files.example\n"));
  EXPECT_THAT(out, HasSubstr("✓ VRFY found for " + std::string(build::kSignedAssetURL) + "\n"));
  EXPECT_THAT(out, HasSubstr("✓ Correctly rejected non-HTTPS URL (HTTP 400)\n"));
  EXPECT_THAT(out, HasSubstr("✓ Missing vrfy_url → HTTP 422 (validation error, correct)\n"));
  EXPECT_THAT(out, HasSubstr("✓ Non-.vrfy URL → valid=false (correct)\n    error: the URL does not name a .vrfy sidecar\n"));
  EXPECT_THAT(out, HasSubstr("✓ Unreachable URL → valid=false (correct)\n"));
  EXPECT_THAT(out, HasSubstr("✓ Registration API — Allow-Origin: " + std::string(build::kWebMailOrigin) + "\n"));
  EXPECT_THAT(out, HasSubstr("✓ Verification API — Allow-Origin: " + std::string(build::kExtensionOrigin) +
                             "\n    Allow-Methods: GET, POST, OPTIONS\n"));
  EXPECT_THAT(out, HasSubstr(text::Sprintf("✓ %-30s %-30s (", "Registration form", "/register/")));
  EXPECT_THAT(out, HasSubstr("\n✓ All tests passed!\n"));
  // Every DID arrives as it was written: the "%3A" of a port is not decoded into another DID on the way.
  EXPECT_THAT(ResolvedDIDs(),
              ElementsAre(std::string(build::kSiteOrgDID), "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK",
                          std::string(build::kUnknownDID), alice));
}

// Each case sets the double's switches and checks what the run does with them. With both APIs down
// only the two health rows remain. With verification down, the DID, VRFY and advanced tests are
// left out, while CORS and the pages still run. A registration failure costs just its own row.
TEST_F(RemoteTest, SwitchesDecideWhatRunsAndWhatFails) {
  const struct {
    std::string name;
    Switches switches;
    // These follow "-base". In the last case "extra" comes before "-skip-web", and the web page
    // tests still run, since flag parsing has stopped at the positional argument.
    std::vector<std::string> args;
    // Left empty, the rows are not compared, but the exit status is still checked.
    std::vector<Row> rows;
    std::vector<std::string> lines;  // in the plain output
    std::vector<std::string> absent;
  } kCases[] = {
      {"both down", {.registration_down = true, .verification_down = true}, {},
       {{"REG_HEALTH", "FAIL"}, {"VERIFY_HEALTH", "FAIL"}},
       {"\nBoth APIs unreachable — aborting further tests\n", "✗ HTTP 503\n", "  Total: 2  Passed: 0  Failed: 2\n"},
       {"[TEST] CORS"}},
      {"verification down", {.verification_down = true}, {},
       {{"REG_HEALTH", "PASS"}, {"VERIFY_HEALTH", "FAIL"}, {"CORS", "PASS"}, {"WEB_PAGES", "PASS"}},
       {"✓ Registration API — Allow-Origin: "}, {"[TEST] DID Resolution", "[TEST] VRFY", "[TEST] Verify-Advanced"}},
      {"registration down", {.registration_down = true}, {},
       {{"REG_HEALTH", "FAIL"}, {"VERIFY_HEALTH", "PASS"}, {"DID_RESOLVE", "PASS"}, {"DID_INVALID", "PASS"},
        {"VRFY_CHECK", "PASS"}, {"VERIFY_ADV", "PASS"}, {"CORS", "PASS"}, {"WEB_PAGES", "PASS"}},
       {}, {}},
      {"status not ok", {.registration_status = "degraded", .pq_available = false}, {"-skip-web"},
       {{"REG_HEALTH", "FAIL"}, {"VERIFY_HEALTH", "PASS"}, {"DID_RESOLVE", "PASS"}, {"DID_INVALID", "PASS"},
        {"VRFY_CHECK", "PASS"}, {"VERIFY_ADV", "PASS"}, {"CORS", "PASS"}},
       {"  ✗ Status: degraded\n  ✓ Version: 1.4.2\n", "✓ Post-quantum (ML-DSA-44): NO\n", " not available\n",
        "ℹ Skipping web page tests (--skip-web)\n", "ℹ No VRFY for " + std::string(build::kSignedAssetURL) +
        " (HTTP 404 — expected if page not signed)\n"},
       {"[TEST] Web Page"}},
      {"pages", {.pages = {{"/register/", {301, ""}}, {"/quietlane/", {302, "/quietlane/verify/"}},
                           {"/quietlane/verify/", {401, ""}}, {"/docs", {404, ""}}}}, {},
       {}, {text::Sprintf("ℹ %-30s %-30s → redirect \n", "Registration form", "/register/"),
            text::Sprintf("✓ %-30s %-30s (", "Quietlane landing page", "/quietlane/"),
            text::Sprintf("✓ %-30s %-30s (auth-protected)\n", "Browser verification page", "/quietlane/verify/"),
            text::Sprintf("ℹ %-30s %-30s (not found — may not be deployed)\n", build::kDocsLabel, "/docs"),
            "✓ All tests passed!"}, {}},
      {"a page fails", {.pages = {{"/redoc", {500, ""}}}}, {}, {},
       {text::Sprintf("✗ %-30s %-30s HTTP 500\n", build::kRedocLabel, "/redoc"), "  WEB_PAGES                 FAIL\n",
        "⚠  1 test(s) failed — see details above"}, {}},
      {"advanced verification says valid", {.advanced_valid = true}, {"-skip-web"}, {},
       {"  ℹ POST " + world->site->Origin() + "/api/v1/verify-advanced  (non-.vrfy URL)\n  ℹ POST "},
       {"Non-.vrfy URL →", "Unreachable URL →"}},
      {"arguments parsed as given", {}, {"extra", "-skip-web"}, {}, {"[TEST] Web Page Reachability"}, {"DID_CUSTOM"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    world->site->Reset();
    world->site->Set(c.switches);
    auto run = Against(c.args);
    const std::string out = Plain(run.stdout_text);
    // The expected status comes from the rows the run itself printed, not from the table. So a
    // case without rows also proves that summary and status agree: "a page fails" must end with 1,
    // "pages" with 0.
    const bool failed = std::ranges::any_of(Rows(run.stdout_text), [](const Row& r) { return r.second == "FAIL"; });
    EXPECT_EQ(run.exit_status, failed ? 1 : 0);
    if (!c.rows.empty()) {
      EXPECT_THAT(Rows(run.stdout_text), ElementsAreArray(c.rows)) << out;
    }
    // Each text is searched for by itself, so the order of the lines is not checked.
    for (const std::string& line : c.lines) {
      EXPECT_THAT(out, HasSubstr(line));
    }
    for (const std::string& line : c.absent) {
      EXPECT_THAT(out, Not(HasSubstr(line)));
    }
  }
}

TEST_F(RemoteTest, TrailingSlashesLeaveNoDoubleSlash) {
  // A run with the plain base must pass first, so that a failure of the next one can be put down
  // to the slashes.
  auto run = Against({"-skip-web"});
  ASSERT_EQ(run.exit_status, 0);
  // Drops the first run's requests, so the list read below belongs to the run with slashes.
  world->site->Reset();
  auto slashed = Remote({"-base", world->site->Origin() + "///", "-skip-web"});
  EXPECT_EQ(slashed.exit_status, 0) << slashed.stdout_text;
  // The line end right after the origin shows that all three slashes were cut, not just one.
  EXPECT_THAT(Plain(slashed.stdout_text), HasSubstr("  Target  : " + world->site->Origin() + "\n"));
  const auto seen = world->site->Requests();
  // Without this an empty list would let the loop below pass with nothing checked.
  EXPECT_THAT(seen, Not(IsEmpty()));
  for (const test::SeenRequest& s : seen) {
    EXPECT_FALSE(s.request.target.starts_with("//")) << s.request.target;
  }
  EXPECT_THAT(Plain(slashed.stdout_text), Not(HasSubstr(world->site->Origin() + "//")));
}

// Each DID holds characters that a careless query would change: "&" would end the parameter, "#"
// would start a fragment, and "+" would be read as a blank. A "%" must itself be encoded:
// "h%3A8443" travels as "h%253A8443" and is decoded once, back to "h%3A8443".
TEST_F(RemoteTest, DIDsArriveAsWritten) {
  for (const std::string did : {"did:web:h%3A8443", "did:web:a&b=c#d+e f", "did:web:example.com:user:x%2Fy"}) {
    SCOPED_TRACE(did);
    world->site->Reset();
    auto run = Against({"-did", did, "-skip-web"});
    // The double serves no such domain, so the row fails. That is expected here; what counts is
    // the DID that arrived.
    EXPECT_THAT(Rows(run.stdout_text), Contains(Row{"DID_CUSTOM", "FAIL"}));
    // Contains rather than an exact list, because the run also resolves the DIDs of its other
    // tests.
    EXPECT_THAT(ResolvedDIDs(), Contains(did));
    EXPECT_THAT(Plain(run.stdout_text), HasSubstr("✗ Not resolved: "));
  }
}

TEST_F(RemoteTest, HelpAndBadFlags) {
  auto help = Remote({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.stderr_text, AllOf(HasSubstr("Base URL of the Quorvane server"),
                                      HasSubstr("Specific did:web identifier to resolve"),
                                      HasSubstr("Skip web page reachability tests"),
                                      HasSubstr("(default \"" + std::string(build::kSiteURL) + "\")")));
  // The banner is the first thing a run writes to standard output, so empty output shows that no
  // run was started. The same holds for the bad flag below.
  EXPECT_EQ(help.stdout_text, "");
  auto bad = Remote({"-nope"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_THAT(bad.stderr_text, HasSubstr("Skip web page reachability tests"));
  EXPECT_EQ(bad.stdout_text, "");
}

// Started with no argument the client probes the built-in site; a proxy that refuses every connection makes
// each request fail at once, and the window waits for a key also when tests failed.
TEST_F(RemoteTest, WaitsForAKeyOnlyWhenStartedWithoutArguments) {
  const std::string refusing = text::Sprintf("http://127.0.0.1:%d", test::ClosedPort());
  // The proxy is given under both spellings of its name. An exemption in no_proxy could let
  // requests go round it to the real site.
  const test::EnvVars env({"https_proxy=" + refusing, "HTTPS_PROXY=" + refusing, "no_proxy", "NO_PROXY"});
  auto bare = test::PtyProcess::Start(test::ProgramPath("quorvane-test-remote"), {}, env);
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  // The limit is eight times the 15 s allowed for a single request.
  ASSERT_TRUE((*bare)->WaitForOutput("Press q to quit...", std::chrono::seconds(120))) << (*bare)->Output();
  EXPECT_THAT((*bare)->Output(), HasSubstr("Both APIs unreachable"));
  (*bare)->Type("q");
  // The status is still 1 after the key press: waiting for the key does not hide the failed tests.
  EXPECT_EQ((*bare)->Wait(), 1);

  auto with_flag = test::PtyProcess::Start(test::ProgramPath("quorvane-test-remote"), {"-skip-web"}, env);
  ASSERT_TRUE(with_flag.has_value()) << with_flag.error().Text();
  // No key is typed here, so a program that prompted would not end by itself within the limit.
  EXPECT_EQ((*with_flag)->Wait(std::chrono::seconds(120)), 1);
  EXPECT_THAT((*with_flag)->Output(), Not(HasSubstr("Press q")));
}

// Colours only on a terminal: a pipe and a file get the same report without escape sequences.
TEST_F(RemoteTest, ColoursOnlyOnATerminal) {
  auto piped = Against({"-skip-web"});
  EXPECT_EQ(piped.exit_status, 0) << piped.stdout_text;
  EXPECT_THAT(piped.stdout_text, HasSubstr("[TEST] "));
  EXPECT_THAT(piped.stdout_text, HasSubstr("  Target  : " + world->site->Origin() + "\n"));
  EXPECT_THAT(piped.stdout_text, HasSubstr("✓ All tests passed!"));
  EXPECT_THAT(piped.stdout_text, Not(HasSubstr("\033")));

  // These processes are not started through Remote, so they need the double's CA file passed
  // again.
  const test::EnvVars env({"SSL_CERT_FILE=" + world->site->CaFile().native(), "SSL_CERT_DIR"});
  const std::vector<std::string> args = {"-base", world->site->Origin(), "-skip-web"};
  const test::TempDir dir;
  const std::filesystem::path file = dir.Path() / "report.txt";
  // The process is started on a terminal but its standard output is a file, so the colour choice
  // has to follow standard output and not the mere presence of a terminal.
  auto to_file = test::PtyProcess::Start(test::ProgramPath("quorvane-test-remote"), args, env, {.stdout_file = file});
  ASSERT_TRUE(to_file.has_value()) << to_file.error().Text();
  EXPECT_EQ((*to_file)->Wait(), 0);
  // Read only after Wait has returned, when the report is completely written.
  std::ifstream in(file);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(written, HasSubstr("✓ All tests passed!"));
  EXPECT_THAT(written, Not(HasSubstr("\033")));

  auto on_terminal = test::PtyProcess::Start(test::ProgramPath("quorvane-test-remote"), args, env);
  ASSERT_TRUE(on_terminal.has_value()) << on_terminal.error().Text();
  EXPECT_EQ((*on_terminal)->Wait(), 0);
  // The raw output is compared, not the plain text, so the exact colour codes around the address
  // count.
  EXPECT_THAT((*on_terminal)->Output(), HasSubstr("  Target  : \033[96m" + world->site->Origin() + "\033[0m"));
  EXPECT_THAT((*on_terminal)->Output(), HasSubstr("\033[92m✓ All tests passed!\033[0m"));
}

}  // namespace
}  // namespace quorvane::testremote
