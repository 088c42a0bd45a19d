/*
 * Runs the tests one after another and turns their verdicts into a report and an exit status.
 * RunAll builds the report and the client, bundles them with the ports and the home in a Run, and
 * hands that to each test, which prints its own lines and returns a verdict to be recorded by
 * name. Configuration, ports and certificate come first; health then decides whether the endpoint
 * tests run at all. Signing precedes verification, which needs its outcome, and cleanup comes last
 * so that the signed file is still staged when verification fetches it.
 */
#include "cmd/quorvane-test-local/run.h"

#include "build_settings.h"
#include "cmd/quorvane-test-local/checks.h"
#include "cmd/quorvane-test-local/client.h"
#include "internal/config/config.h"
#include "internal/console/report.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::testlocal {
namespace {

constexpr console::SummaryLayout kLayout{.rule_width = 62, .name_width = 20};

std::string LocalTimeText() {
  const text::CivilTime c = text::Time::Now().Local().Civil();
  return text::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void Banner(console::Report& r, const Options& options, const std::filesystem::path& home) {
  r.Rule('=');
  r.Line(text::Sprintf("%sQuorvane API Test Suite  v%s (%s)%s\n", console::ansi::kBlue, kVersion,
                       build::kTestLocalBuildTag, console::ansi::kReset));
  r.Line(text::Sprintf("%s\n", build::kTestLocalNotice));
  r.Rule('=');
  r.Line(text::Sprintf("  API     : https://localhost:%d\n", options.api_port));
  r.Line(text::Sprintf("  Static  : https://localhost:%d\n", options.static_port));
  r.Line(console::SprintfBlanked("  Config  : %s\n", home / config::kConfigFileName));
  r.Line(text::Sprintf("  Time    : %s\n", LocalTimeText()));
  r.Line("\n");
}

}  // namespace

int RunAll(const Options& options, const std::filesystem::path& home, std::ostream& out) {
  console::Report report(out, kLayout, options.colour);
  // The client keeps a reference to the report, so the report has to be made first and outlive it.
  ServiceClient client(home, report);
  const Run run{options.api_port, options.static_port, home, report, client};

  Banner(report, options, home);
  report.Add("local_config", TestLocalConfig(run));
  // A skipped test gets no row and counts neither way: a full run then totals 10 instead of 11.
  if (options.no_key_match) {
    report.Info("Skipping key_match (--no-key-match)");
  } else {
    report.Add("key_match", TestKeyMatch(run));
  }
  report.Add("ports", TestPorts(run));
  report.Add("tls_cert", TestTLSCert(run));
  report.Add("health", TestHealth(run));

  if (report.Passed("health")) {
    // Must come before the sign and cleanup tests, whose POSTs use the token.
    client.FetchAuthToken(run.ApiUrl("/auth-token"));
    report.Add("plugins", TestPlugins(run));
    report.Add("cors", TestCORS(run));
    report.Add("static_server", TestStaticServer(run));
    // The outcome goes to TestVerify even when signing failed, so one failure there gives two
    // failed rows, sign and verify.
    const SignOutcome signed_outcome = TestSign(run);
    report.Add("sign", signed_outcome.passed);
    report.Add("verify", TestVerify(run, signed_outcome));
    report.Add("cleanup", TestCleanup(run));
  } else {
    report.Line(text::Sprintf("\n%sAPI not responding — skipping endpoint tests%s\n", console::ansi::kRed,
                              console::ansi::kReset));
    report.Line("  Start service: quorvane-service run\n");
#ifdef _WIN32
    report.Line("  Or as service: net start QuorvaneService\n");
#else
    // There is no Windows service here: the service's own actions say how to run it under systemd.
    report.Line("  Or under systemd: 'quorvane-service install' says how to set it up\n");
#endif
  }
  report.Summary();
  // main may wait for the user after this returns, so the summary has to be out by then.
  out.flush();
  return report.FailedCount() > 0 ? 1 : 0;
}

}  // namespace quorvane::testlocal
