// The rotate command: the checks, the confirmation, the rotation, and the steps left to the user.
#include <iostream>

#include "cmd/quorvane-keytool/front_end.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/profilekeys/publish.h"
#include "internal/profilekeys/rotate.h"
#include "internal/setup/deploy_files.h"
#include "platform/text/format.h"

namespace quorvane::keytool {
namespace {

// The steps are numbered as they are printed: the DNS step is 2 after a list of files, and 1 when
// there are none to deploy.
void PrintNextSteps(const profilekeys::RotateSummary& rotated) {
  std::cout << "\n  Key rotation complete!\n  Next steps:\n";
  int n = 1;
  if (const auto files = setup::DeployedFiles(rotated.did, rotated.document); !files.empty()) {
    std::cout << console::Sprintf("    %d. Deploy these files to your web server:\n", n++)
              << setup::DeployList(files, "         ");
  }
  std::cout << console::Sprintf("    %d. Update DNS TLSA record with new key fingerprint\n", n) << std::flush;
}

}  // namespace

// Unlike re-encoding, a rotation has no way to skip the question. Declining it gives status 0,
// while input that ends unanswered is a failure.
int RunRotate(std::string_view profile_name, std::string_view reason) {
  auto plan = profilekeys::PlanRotation(
      {.home = config::QuorvaneDir(), .profile = std::string(profile_name), .reason = std::string(reason)},
      Terminal());
  if (!plan) {
    return PrintFailure(plan.error());
  }
  // Planning has made its checks by now, so a refusal such as a bad reason or a missing document
  // is reported without asking.
  auto confirmed = Confirm("\nProceed with key rotation? [y/N] ");
  if (!confirmed) {
    return PrintFailure(confirmed.error());
  }
  if (!*confirmed) {
    return 0;
  }
  // Copied first because the plan is moved into Rotate, and the note below still needs the id of
  // the retired key.
  const std::string key_id = plan->context.profile.key_id;
  auto rotated = profilekeys::Rotate(*std::move(plan), Terminal());
  if (!rotated) {
    return PrintFailure(rotated.error());
  }
  // Only a trusted time shows that a retired key signed before its retirement.
  std::cout << console::Sprintf(
      "\n  Note: signatures the retired key #%s made without a trusted time (signer's clock only) no longer "
      "verify; those with a trusted time still do.\n",
      key_id);
  // Reached only after a rotation that succeeded, since the files listed are the ones it wrote.
  PrintNextSteps(*rotated);
  return 0;
}

}  // namespace quorvane::keytool
