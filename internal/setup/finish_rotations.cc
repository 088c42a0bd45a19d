// What a writer of the home does before it reads what it will rewrite: the recovery of interrupted staged
// changes, said line by line, and the removal of what killed writers left.
#include <ostream>

#include "internal/setup/leftovers.h"
#include "internal/setup/rotation_recovery.h"

namespace quorvane::setup {

namespace fs = std::filesystem;

errors::Status ReportRecoveries(const std::vector<Recovery>& found, std::ostream& out) {
  for (const Recovery& r : found) {
    switch (r.outcome) {
      case Recovery::Outcome::kFinished:
      case Recovery::Outcome::kCleared:
      case Recovery::Outcome::kStale:
      case Recovery::Outcome::kNotAFolder:
        out << "  " << Describe(r) << "\n" << std::flush;
        break;
      case Recovery::Outcome::kUnderWay:
        return errors::Fail(!r.error ? Describe(r) + "; try again when it has finished (nothing changed)"
                                     : Describe(r));
      case Recovery::Outcome::kFailed:
        if (r.cleared) {  // nothing of it is left to wait for
          out << "  " << Describe(r) << "\n" << std::flush;
          break;
        }
        return errors::Fail(Describe(r) + " (nothing else changed)");
    }
  }
  return {};
}

errors::Status FinishRotations(const fs::path& home, config::SetupTicket& seen, std::ostream& out) {
  auto reported = ReportRecoveries(RecoverRotations(home, &seen, config::kSetupLockTimeout), out);
  SweepLeftovers(home, out);
  return reported;
}

errors::Status FinishRotations(const fs::path& home, std::ostream& out) {
  auto reported = ReportRecoveries(RecoverRotations(home, nullptr, config::kSetupLockTimeout), out);
  SweepLeftovers(home, out);
  return reported;
}

errors::Status FinishRotationsHeld(const fs::path& home, std::ostream& out) {
  auto reported = ReportRecoveries(RecoverRotationsHeld(home), out);
  SweepLeftovers(home, out);
  return reported;
}

errors::Result<config::SetupLock> LockAndFinishRotations(const fs::path& home, std::ostream& out) {
  auto held = config::SetupLock::Take(home);
  if (!held) {
    return held;
  }
  if (auto finished = FinishRotationsHeld(home, out); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return held;
}

}  // namespace quorvane::setup
