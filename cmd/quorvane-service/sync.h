// The member sync loop's place in the service. The loop itself (passes every syncIntervalMinutes, the
// running flag shared with POST /sync, the members of /health) is built separately; until it is, the
// service starts no loop and reports none.
#pragma once

#include <filesystem>
#include <vector>

#include "cmd/quorvane-service/state.h"
#include "platform/json/value.h"

namespace quorvane::service {

// StartSyncLoop logs the "  Sync:" start-up line and starts the loop's thread when there is one to run.
void StartSyncLoop(ServiceState& state);
// StopSyncLoop waits for the loop's thread after the stop signal has been closed.
void StopSyncLoop(ServiceState& state);
// SyncHealth gives the member objects of /health; empty leaves the "members" key out.
std::vector<json::Value> SyncHealth(const std::filesystem::path& home);

}  // namespace quorvane::service
