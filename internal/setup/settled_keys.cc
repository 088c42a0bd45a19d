#include "internal/setup/settled_keys.h"

#include "internal/config/lock.h"
#include "internal/setup/rotation_recovery.h"

namespace quorvane::setup {

std::optional<errors::Error> FinishForReader(const std::filesystem::path& home, std::ostream& out) {
  auto held = config::SetupLock::Take(home);
  if (!held) {
    return std::nullopt;  // another set-up holds it: what it stages is under way, not left by a killed writer
  }
  if (auto finished = FinishRotationsHeld(home, out); !finished) {
    return std::move(finished.error());
  }
  return std::nullopt;
}

}  // namespace quorvane::setup
