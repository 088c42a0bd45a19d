/*
 * Finishes what an interrupted set-up run left behind and later reports it. The two steps are
 * separate because the repair has to precede the reading of config.json, while its findings are
 * printed further down the report.
 */
#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "internal/setup/leftovers.h"
#include "internal/setup/rotation_recovery.h"

namespace quorvane::check {

Interrupted FinishInterrupted(const std::filesystem::path& home) {
  // Members of a braced list are initialised in order, so rotations are recovered before leftovers
  // are removed.
  return Interrupted{.recovered = setup::RecoverRotations(home), .leftovers = setup::RemoveLeftovers(home)};
}

void ReportInterrupted(const Interrupted& found, Report& report) {
  if (found.recovered.empty() && found.leftovers.empty()) {
    return;
  }
  report.Section("Interrupted Key Rotations");
  for (const setup::Recovery& r : found.recovered) {
    switch (r.outcome) {
      case setup::Recovery::Outcome::kFinished:
      case setup::Recovery::Outcome::kCleared:
      case setup::Recovery::Outcome::kStale:
      case setup::Recovery::Outcome::kNotAFolder:
        report.Warn(setup::Describe(r));
        break;
      // The rotation is still running, so the warning also covers the key checks that follow.
      case setup::Recovery::Outcome::kUnderWay:
        report.Warn(setup::Describe(r) + "; its key checks below may see it midway \u2014 check again when it has ended");
        break;
      case setup::Recovery::Outcome::kFailed:
        report.Fail(setup::Describe(r));
        break;
    }
  }
  for (const std::filesystem::path& path : found.leftovers) {
    report.Warn(console::SprintfBlanked("Removed %s, left by an interrupted run", path));
  }
}

}  // namespace quorvane::check
