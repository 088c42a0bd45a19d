// The rotate command: the checks, the confirmation, the rotation, and the steps left to the user.
#include <iostream>

#include "cmd/quorvane-keytool/front_end.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/profilekeys/publish.h"
#include "internal/profilekeys/rotate.h"
#include "platform/text/format.h"

namespace quorvane::keytool {
namespace {

void PrintNextSteps(std::string_view did) {
  std::cout << "\n  Key rotation complete!\n  Next steps:\n";
  int n = 1;
  if (const std::string url = didcore::DIDToURL(did).value_or(""); !url.empty()) {
    std::cout << console::Sprintf("    %d. Deploy did.json + did.json.vrfy + did.json.vrfy.log to %s\n", n++, url);
  }
  std::cout << console::Sprintf("    %d. Update DNS TLSA record with new key fingerprint\n", n) << std::flush;
}

}  // namespace

int RunRotate(std::string_view profile_name, std::string_view reason) {
  auto plan = profilekeys::PlanRotation(
      {.home = config::QuorvaneDir(), .profile = std::string(profile_name), .reason = std::string(reason)},
      Terminal());
  if (!plan) {
    return PrintFailure(plan.error());
  }
  if (!Confirm("\nProceed with key rotation? [y/N] ")) {
    return 0;
  }
  auto rotated = profilekeys::Rotate(*std::move(plan), Terminal());
  if (!rotated) {
    return PrintFailure(rotated.error());
  }
  PrintNextSteps(rotated->did);
  return 0;
}

}  // namespace quorvane::keytool
