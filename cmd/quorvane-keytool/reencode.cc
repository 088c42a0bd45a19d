// The re-encode command: the checks, the confirmation, the re-encoding, and where a self-hosted document goes.
#include <iostream>

#include "cmd/quorvane-keytool/front_end.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/profilekeys/reencode.h"
#include "platform/text/format.h"

namespace quorvane::keytool {

// Status 0 covers success, nothing to do and a declined question alike; refusals found while
// planning come before the question.
int RunReencode(std::string_view profile_name, bool yes) {
  auto plan = profilekeys::PlanReencode({.home = config::QuorvaneDir(), .profile = std::string(profile_name)},
                                        Terminal());
  if (!plan) {
    return PrintFailure(plan.error());
  }
  if (plan->rewritten == 0) {
    return 0;
  }
  if (!yes) {
    auto confirmed = Confirm("\nProceed? [y/N] ");
    // Two results are nested here: the outer one fails when input ends unanswered, the inner one
    // is false for an answer other than y, such as "yes".
    if (!confirmed) {
      return PrintFailure(confirmed.error());
    }
    if (!*confirmed) {
      return 0;
    }
  }
  auto done = profilekeys::Reencode(*std::move(plan), Terminal());
  if (!done) {
    return PrintFailure(done.error());
  }
  // The address is empty for an enrolled profile, whose document is uploaded instead.
  if (!done->deploy_url.empty()) {
    std::cout << console::Sprintf("\n  Self-hosted DID: deploy did.json + did.json.vrfy + did.json.vrfy.log to %s\n",
                                  done->deploy_url)
              << std::flush;
  }
  return 0;
}

}  // namespace quorvane::keytool
