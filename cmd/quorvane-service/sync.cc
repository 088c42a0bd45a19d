#include "cmd/quorvane-service/sync.h"

#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/startup.h"

namespace quorvane::service {

void StartSyncLoop(ServiceState& state) {
  const auto cfg = ServiceConfig(state.home);
  if (!cfg || cfg->MemberIdentities().empty()) {
    Log("  Sync:   off (no member identity)");
    return;
  }
  // Seam: the member sync loop starts its thread here, watching state.stop.
  Log("  Sync:   off (member sync is not part of this build)");
}

void StopSyncLoop(ServiceState&) {}

std::vector<json::Value> SyncHealth(const std::filesystem::path&) { return {}; }

}  // namespace quorvane::service
