/*
 * Carries out one complete run of the remote tests and turns its outcome into an exit status.
 * RunAll creates one report and one client that prints through it, writes the banner and the
 * version table, then calls the probes in a fixed order and stores each result in the report by
 * name. The stored health results decide which later probes run, so both health probes must come
 * first. The number of failed results gives the status.
 */
#include "cmd/quorvane-test-remote/run.h"

#include "build_settings.h"
#include "internal/console/report.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::testremote {
namespace {

using console::ansi::kBlue;
using console::ansi::kReset;

// The test of this program expects the WEB_PAGES summary row with its exact padding, so a new name
// width has to be carried over there.
constexpr console::SummaryLayout kLayout{.rule_width = 66, .name_width = 25};

std::string LocalTimeText() {
  const text::CivilTime c = text::Time::Now().Local().Civil();
  return text::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void Banner(console::Report& r, const Site& site) {
  r.Rule('=');
  r.Line(text::Sprintf("%sQuorvane Remote API Test Suite  v%s (%s)%s\n", kBlue, kVersion,
                       build::kTestRemoteTitleWord, kReset));
  r.Line(text::Sprintf("%s\n", build::kTestRemoteBanner));
  r.Rule('=');
  // Own marks the program's own colour codes, which must reach the terminal unchanged, while the
  // base URL is outside text and gets blanked.
  r.Line(console::SprintfBlanked("  Target  : %s%s%s\n", console::Own{console::ansi::kCyan}, site.base,
                                 console::Own{kReset}));
  r.Line(text::Sprintf("  Time    : %s\n", LocalTimeText()));
  r.Line("\n");
}

void VersionTable(console::Report& r, const std::vector<NameVal>& rows) {
  r.Line(text::Sprintf("  %sAPI Versions:%s\n", kBlue, kReset));
  for (const NameVal& row : rows) {
    // These exact texts are shown in red, and anything else, such as "1.4.2" or "available", in
    // green. CollectVersions must use the same words.
    const bool bad = row.val == "unreachable" || row.val == "error" || row.val == "not available";
    // The version is the site's own text; Line writes it as it is, so it is made safe here.
    r.Line(console::SprintfBlanked("    %-35s %s%s%s\n", row.name,
                                   console::Own{bad ? console::ansi::kRed : console::ansi::kGreen}, row.val,
                                   console::Own{kReset}));
  }
  r.Line("\n");
}

}  // namespace

int RunAll(const Site& site, const Options& options, std::ostream& out) {
  console::Report r(out, kLayout, options.colour);
  // The client keeps a reference to the report, so the report must be declared before it.
  const Client client(r);
  Banner(r, site);
  VersionTable(r, CollectVersions(site, client));

  r.Add("reg_health", TestRegHealth(site, client, r));
  r.Add("verify_health", TestVerifyHealth(site, client, r));
  if (!r.Passed("reg_health") && !r.Passed("verify_health")) {
    r.Line(text::Sprintf("\n%sBoth APIs unreachable — aborting further tests%s\n", console::ansi::kRed, kReset));
  } else {
    if (r.Passed("verify_health")) {
      r.Add("did_resolve", TestDIDResolveOrg(site, client, r));
      r.Add("did_invalid", TestDIDResolveInvalid(site, client, r));
      if (!site.custom_did.empty()) {
        r.Add("did_custom", TestDIDResolveCustom(site, client, r));
      }
      r.Add("vrfy_check", TestVRFYCheck(site, client, r));
      r.Add("verify_adv", TestVerifyAdvanced(site, client, r));
    }
    r.Add("cors", TestCORS(site, client, r));
    if (options.skip_web) {
      // A skipped test adds no result, so it can neither pass nor fail the run.
      r.Info("Skipping web page tests (--skip-web)");
    } else {
      r.Add("web_pages", TestWebPages(site, client, r));
    }
  }
  r.Summary();
  out.flush();
  return r.FailedCount() > 0 ? 1 : 0;
}

}  // namespace quorvane::testremote
