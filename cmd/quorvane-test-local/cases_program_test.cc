// quorvane-test-local's single tests, each against the peer that shows it: published DID documents on
// nginx, certificates served by an HTTPS peer, a service double that grants no token; and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-test-local/test_local_fixture.h"
#include "test/profile_home.h"
#include "platform/text/format.h"
#include "test/pty.h"

namespace quorvane::testlocal {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using CasesTest = TestLocalFixture;

// Each row saves its own profile and configuration, publishes its document and runs the whole
// program, but only the KEY_MATCH block and its summary row are judged.
TEST_F(CasesTest, KeyMatchJudgesThePublishedDocument) {
  const std::string alice = nginx_->Did("user:alice");
  // The expected lines are substrings and may appear in any order. In the untrusted row, substr(8)
  // cuts off "did:web:", leaving the host part that the message names.
  const struct {
    std::string name;
    std::string did;            // the profile's
    std::string publish_path;   // "" publishes nothing
    std::string document;       // "{did}" stands for the profile's document
    bool trust_nginx;
    std::vector<std::string> want;
    bool pass;
  } kCases[] = {
      {"path DID", alice, "user:alice", "{did}", true,
       {"ℹ Fetch  : " + nginx_->Url("/user/alice/did.json"), "✓ DID id matches: " + alice,
        "✓ 2 verification method(s) found:", "✓ Published DID document is reachable and valid"},
       true},
      {"id mismatch", nginx_->Did(), "", R"({"id":"did:web:elsewhere.example","verificationMethod":[{}]})", true,
       {"✗ Published id 'did:web:elsewhere.example' does not match config DID '" + nginx_->Did() + "'"}, false},
      {"no methods", nginx_->Did(), "", R"({"id":")" + nginx_->Did() + R"(","verificationMethod":[]})", true,
       {"✗ No verificationMethod entries"}, false},
      {"not JSON", nginx_->Did(), "", "<html>", true, {"✗ Invalid JSON: "}, false},
      {"not published", nginx_->Did("user:nobody"), "-", "", true, {"✗ HTTP 404 — did.json not found"}, false},
      {"untrusted host", nginx_->Did(), "", "{did}", false,
       {"✗ Cannot connect to " + nginx_->Did().substr(8)}, false},
      {"not did:web", "did:key:z6Mkabc", "-", "", true, {"✗ DID not set or unexpected format: \"did:key:z6Mkabc\""},
       false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The names run p1, p2 and so on, so no row writes over the profile of an earlier one.
    const std::string name = "p" + std::to_string(++n);
    auto p = test::WriteProfile(home_.Path(), {.name = name, .did = c.did});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    config::Config cfg = test::ConfigOf({*p}, name);
    ASSERT_TRUE(config::Save(cfg, home_.Path() / "config.json").has_value());
    // A path of "-" skips publishing, while an empty path publishes for the bare host DID. The
    // "not published" row asks for user:nobody, a path that no row fills, so it gets its 404
    // whatever earlier rows left on nginx.
    if (c.publish_path != "-") {
      // The marker is replaced only when it is the entire document text; every other value is
      // published as written, including the one that is not JSON.
      const std::string doc =
          c.document == "{did}" ? test::DocumentText(c.did, {*p}) : c.document;
      nginx_->PublishDid(c.publish_path, doc);
    }
    // Nothing listens on either port, so tests that need the service fail in this run. That is why
    // the exit status is not checked here.
    auto run = RunClient(Ports(test::ClosedPort(), test::ClosedPort()), {}, c.trust_nginx);
    const std::string block = Block(run.stdout_text, "Published DID Document");
    for (const std::string& line : c.want) {
      EXPECT_THAT(block, HasSubstr(line));
    }
    EXPECT_THAT(Rows(run.stdout_text), Contains(Row{"KEY_MATCH", c.pass ? "PASS" : "FAIL"})) << block;
  }
}

TEST_F(CasesTest, TlsCertJudgesValidityNamesAndTrust) {
  InstallOne({}, "off");
  using std::chrono::hours;
  // This certificate and "own" below are made alike. They differ only in whether the home's
  // localhost.crt holds them, which is what decides between FAIL and PASS.
  auto self = test::TestCa::SelfSignedServer("localhost", test::kLoopbackNames, Days(365));
  ASSERT_TRUE(self.has_value());
  // A certificate authority of its own, unknown to the trust store that the client uses, so the
  // failure is about the issuer and not about names or dates.
  auto stranger = test::TestCa::Create("Stranger CA");
  ASSERT_TRUE(stranger.has_value());
  auto untrusted = stranger->IssueServer(test::kLoopbackNames, Days(90));
  ASSERT_TRUE(untrusted.has_value());
  auto own = test::TestCa::SelfSignedServer("localhost", test::kLoopbackNames, Days(365));
  ASSERT_TRUE(own.has_value());
  const std::string own_file = (home_.Path() / "localhost.crt").native();
  // The common end of the fix command, shared by the rows whose certificate the store does not
  // know. Only the source file before it changes.
  const std::string kStore = " /usr/local/share/ca-certificates/quorvane-localhost.crt\n"
                             "  ℹ      && sudo update-ca-certificates (browsers keep their own stores: import it there "
                             "too)\n";
  // The first two rows sit on either side of the renewal limit: 30 days left is a plain pass, 29
  // days still passes but asks for renewal. The expired and not-yet-valid rows use a negative and
  // a positive start offset in hours.
  const struct {
    std::string name;
    test::IssuedCert cert;
    std::vector<std::string> want;
    bool pass;
    bool home_has_it = false;  // the cert is the home's localhost.crt, as the service makes it
  } kCases[] = {
      {"30 days left", Issue(test::kLoopbackNames, Days(30)),
       {"(30 days left)\n", "✓ Valid until ", "✓ Cert chain trusted by the OS — browsers & Outlook will accept it"},
       true},
      {"29 days left", Issue(test::kLoopbackNames, Days(29)),
       {"ℹ Valid until ", "(29 days left) — renew soon\n", "✓ Cert chain trusted by the OS"}, true},
      {"expired", Issue(test::kLoopbackNames, {-hours(72), -hours(24)}),
       {"✗ EXPIRED on ", "✗ Cert NOT trusted by the OS store: certificate verify failed: certificate has expired"},
       false},
      {"not yet valid", Issue(test::kLoopbackNames, {hours(24), hours(24 * 90)}),
       {"✗ Not yet valid (NotBefore ", "✗ Cert NOT trusted by the OS store: "}, false},
      {"no localhost name", Issue({"quorvane.test"}),
       {"✗ SAN missing localhost/127.0.0.1  (DNS=[quorvane.test] IP=[])", "✗ Cert NOT trusted by the OS store: "},
       false},
      {"self-signed", *self,
       {"ℹ Subject : CN=localhost\n", "ℹ Issuer  : CN=localhost\n",
        "✗ Cert NOT trusted by the OS store: certificate verify failed: self-signed certificate\n",
        "ℹ Served cert is self-signed and not this home's " + own_file + ";\n"
        "  ℹ the service's start-up lines name the file it serves (FILE below).\n"
        "  ℹ Fix: sudo cp FILE" + kStore},
       false},
      // What the service makes on a fresh installation: trusted for the local service, and the exact file
      // to add for everyone else.
      {"the home's own", *own,
       {"✓ Cert is this home's own " + own_file + " — trusted here for the local service\n"
        "  ℹ Not in the OS store (certificate verify failed: self-signed certificate): browsers and mail clients "
        "refuse it\n"
        "  ℹ To trust it: sudo cp " + own_file + kStore},
       true, true},
      {"issuer not trusted", *untrusted,
       {"ℹ Issuer  : CN=Stranger CA\n", "ℹ Issuer \"Stranger CA\" is not in the trusted root store.\n"
        "  ℹ Fix: add the issuer's certificate (PEM): sudo cp ISSUER.crt" + kStore},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the home's certificate file. Otherwise the one installed for "the
    // home's own" would still be there for the next row. Removing a file that does not exist is
    // not an error.
    std::filesystem::remove(own_file);
    if (c.home_has_it) {
      UseCertificate(c.cert);
    }
    auto peer = StartPeer(c.cert);
    ASSERT_NE(peer, nullptr);
    // The peer stands in for the API server only; the static port stays closed, so other tests of
    // the run may fail without affecting this row.
    auto run = RunClient(Ports(peer->Port(), test::ClosedPort()));
    const std::string block = Block(run.stdout_text, "TLS Certificate");
    for (const std::string& line : c.want) {
      EXPECT_THAT(block, HasSubstr(line));
    }
    EXPECT_THAT(Rows(run.stdout_text), Contains(Row{"TLS_CERT", c.pass ? "PASS" : "FAIL"})) << block;
  }
}

// A service that grants no token (no file, an empty one from /auth-token): the POSTs go without a bearer
// header and the service's refusal is the test's failure.
TEST_F(CasesTest, NoTokenPostsWithoutBearerAndFailsWithTheStatus) {
  InstallOne({}, "off");
  // The order of the branches matters: a POST is refused whatever its path, then /auth-token
  // grants an empty token, and any other request gets the status of a running service.
  auto service = StartPeer(Issue(), [](const test::SeenRequest& seen, https::Response& res) {
    res.headers.Set("Content-Type", "application/json");
    if (seen.request.method == "POST") {
      res.status = 401;
      res.body = R"({"error":"unauthorized — provide Authorization: Bearer <token> header"})";
    } else if (seen.request.path == "/auth-token") {
      res.body = R"({"token":""})" "\n";
    } else {
      res.body = R"({"status":"running","version":"2.2.0"})" "\n";
    }
  });
  ASSERT_NE(service, nullptr);
  auto run = RunClient(Ports(service->Port(), test::ClosedPort()));
  EXPECT_EQ(run.exit_status, 1);
  // The sign block repeats the "error" text of the JSON reply after the status, while the cleanup
  // block below ends right after the status.
  EXPECT_THAT(Block(run.stdout_text, "Sign Test File"),
              HasSubstr("✗ HTTP 401 — unauthorized — provide Authorization: Bearer <token> header"));
  EXPECT_THAT(Block(run.stdout_text, "Cleanup"), HasSubstr("✗ HTTP 401\n"));
  // The verify test works on the outcome of the sign test, so after a refused signing it fails
  // without sending anything.
  EXPECT_THAT(Block(run.stdout_text, "Verify Signed File"), HasSubstr("✗ No sign result — skipping verify"));
  // An empty token from the endpoint must not be announced as a loaded one.
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Auth token loaded")));
  // Two POSTs are expected, one from signing and one from cleanup. A third would mean that verify
  // had run anyway or that a refused request had been repeated. The header check covers the GETs
  // as well.
  int posts = 0;
  for (const test::SeenRequest& seen : service->Requests()) {
    EXPECT_FALSE(seen.request.headers.Has("Authorization"));
    posts += seen.request.method == "POST" ? 1 : 0;
  }
  EXPECT_EQ(posts, 2);
  EXPECT_THAT(Rows(run.stdout_text), Contains(Row{"SIGN", "FAIL"}));
  EXPECT_THAT(Rows(run.stdout_text), Contains(Row{"CLEANUP", "FAIL"}));
}

TEST_F(CasesTest, FlagsAndTheirExitStatus) {
  // Asking for help is a success with status 0, yet the text goes to stderr and stdout stays
  // empty, just as for a wrong flag.
  auto help = RunClient({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  for (std::string_view text : {"API server port", "Static file server port", "Skip remote DID document fetch"}) {
    EXPECT_THAT(help.stderr_text, HasSubstr(text));
  }
  EXPECT_EQ(help.stdout_text, "");
  // One value that is not a number and one unknown flag. Both give status 2, which keeps usage
  // errors apart from the status 1 of a run with failed tests.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--api-port", "eighty"},
                                              std::vector<std::string>{"--nope"}}) {
    SCOPED_TRACE(bad[0]);
    auto run = RunClient(bad);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.stderr_text, HasSubstr("Static file server port"));
    EXPECT_EQ(run.stdout_text, "");
  }
}

TEST_F(CasesTest, WaitsForAKeyOnlyWhenStartedWithoutArguments) {
  auto env = Env(SharedEnv());
  auto bare = test::PtyProcess::Start(test::ProgramPath("quorvane-test-local"), {}, env);
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  // The prompt comes only after the complete run, hence the long limit. The key must not be typed
  // before it is seen.
  ASSERT_TRUE((*bare)->WaitForOutput("Press q to quit...", std::chrono::seconds(120))) << (*bare)->Output();
  (*bare)->Type("q");
  // Waiting for the key must not change the result: failed tests still give 1.
  EXPECT_EQ((*bare)->Wait(), 1);

  // Any argument turns the prompt off, so this process has to end by itself with no key typed.
  // Flags are accepted with one dash or two.
  auto with_flag = test::PtyProcess::Start(test::ProgramPath("quorvane-test-local"),
                                           {"-no-key-match", "--api-port", std::to_string(test::ClosedPort())}, env);
  ASSERT_TRUE(with_flag.has_value()) << with_flag.error().Text();
  EXPECT_EQ((*with_flag)->Wait(std::chrono::seconds(120)), 1);
  EXPECT_THAT((*with_flag)->Output(), Not(HasSubstr("Press q")));
}

// Colours only on a terminal: a pipe and a file get the same report without escape sequences.
TEST_F(CasesTest, ColoursOnlyOnATerminal) {
  // The same arguments serve all three runs, so only the kind of stdout differs. The closed ports
  // make HEALTH fail, which guarantees a FAIL row to look at.
  const std::vector<std::string> args = {"-no-key-match", "--api-port", std::to_string(test::ClosedPort()),
                                         "--static-port", std::to_string(test::ClosedPort())};
  auto piped = RunClient(args);
  EXPECT_EQ(piped.exit_status, 1);
  EXPECT_THAT(piped.stdout_text, HasSubstr("\n[TEST] Local DID Configuration"));
  EXPECT_THAT(piped.stdout_text, HasSubstr("  HEALTH               FAIL\n"));
  EXPECT_THAT(piped.stdout_text, Not(HasSubstr("\033")));

  const auto env = Env(SharedEnv());
  const std::filesystem::path file = tmp_.Path() / "report.txt";
  // The process is still started through the pseudo-terminal helper, but its stdout goes to a
  // file. The choice of colour must therefore follow stdout itself.
  auto to_file = test::PtyProcess::Start(test::ProgramPath("quorvane-test-local"), args, env, {.stdout_file = file});
  ASSERT_TRUE(to_file.has_value()) << to_file.error().Text();
  EXPECT_EQ((*to_file)->Wait(std::chrono::seconds(120)), 1);
  const std::string written = ReadFile(file);
  EXPECT_THAT(written, HasSubstr("  HEALTH               FAIL\n"));
  EXPECT_THAT(written, Not(HasSubstr("\033")));

  auto on_terminal = test::PtyProcess::Start(test::ProgramPath("quorvane-test-local"), args, env);
  ASSERT_TRUE(on_terminal.has_value()) << on_terminal.error().Text();
  EXPECT_EQ((*on_terminal)->Wait(std::chrono::seconds(120)), 1);
  // Codes 94 and 91 are bright blue and bright red, and 0 resets. The reset comes before the
  // title, so only the "[TEST]" tag is coloured.
  EXPECT_THAT((*on_terminal)->Output(), HasSubstr("\033[94m[TEST]\033[0m Local DID Configuration"));
  EXPECT_THAT((*on_terminal)->Output(), HasSubstr("\033[91mFAIL\033[0m"));
}

}  // namespace
}  // namespace quorvane::testlocal
