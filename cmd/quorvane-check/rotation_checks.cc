#include "cmd/quorvane-check/checks.h"
#include "internal/setup/staged_rotation.h"

namespace quorvane::check {

void CheckInterruptedRotations(const std::filesystem::path& home, Report& report) {
  const std::vector<setup::Recovery> found = setup::RecoverRotations(home);
  if (found.empty()) {
    return;
  }
  report.Section("Interrupted Key Rotations");
  for (const setup::Recovery& r : found) {
    switch (r.outcome) {
      case setup::Recovery::Outcome::kFinished:
      case setup::Recovery::Outcome::kCleared:
      case setup::Recovery::Outcome::kStale:
        report.Warn(setup::Describe(r));
        break;
      case setup::Recovery::Outcome::kUnderWay:
        report.Warn(setup::Describe(r) + "; its key checks below may see it midway \u2014 check again when it has ended");
        break;
      case setup::Recovery::Outcome::kFailed:
        report.Fail(setup::Describe(r));
        break;
    }
  }
}

}  // namespace quorvane::check
