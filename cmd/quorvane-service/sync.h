// The member sync loop of the service: a pass of the member sync 20 s after start and then every
// syncIntervalMinutes (never under 5, default 15) with up to a tenth of jitter either way, counted from the
// end of the previous pass; POST /sync runs one on demand; /health shows each member identity's state.
// One pass at a time: a running flag shared by the loop and the endpoint lets exactly one start.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/quorvane-service/state.h"
#include "internal/config/config.h"
#include "internal/sync/sync.h"
#include "platform/https/https.h"
#include "platform/json/value.h"

namespace quorvane::service {

inline constexpr std::string_view kSyncAgent = "quorvane-service/2.2.0 windows";
inline constexpr std::chrono::seconds kFirstSyncDelay{20};
inline constexpr std::chrono::minutes kDefaultSyncInterval{15};
inline constexpr std::chrono::minutes kMinSyncInterval{5};

// RunAllFunc is the pass itself (sync::RunAll over every member identity), a seam for the tests.
using RunAllFunc = std::function<std::vector<sync::Result>(const sync::SyncOptions&)>;

// SyncRunner runs passes one at a time.
class SyncRunner {
 public:
  explicit SyncRunner(RunAllFunc run_all) : run_all_(std::move(run_all)) {}

  // RunPass runs a pass (without the stored ETag when `force` is set) and logs one line per result. When
  // another pass is running it gives none at once and logs nothing.
  std::optional<std::vector<sync::Result>> RunPass(bool force);

 private:
  RunAllFunc run_all_;
  std::atomic<int> running_{0};  // 0 idle, 1 a pass is running
};

// LoopSeams are the loop's clock: `wait` blocks for a delay and says whether the stop signal closed first;
// `uniform` draws from [0, 1) for the jitter.
struct LoopSeams {
  std::function<bool(std::chrono::nanoseconds)> wait;
  std::function<double()> uniform;
};

// SyncInterval is the interval config.json sets (`service.syncIntervalMinutes`), or the default.
std::chrono::nanoseconds SyncInterval(const config::Config* cfg);
// NextWait is the interval plus a jitter of -interval/10 + u * interval/5, for u in [0, 1).
std::chrono::nanoseconds NextWait(std::chrono::nanoseconds interval, double u);

// RunSyncLoop waits 20 s, then runs a pass and waits the interval plus jitter after each, until the stop
// signal closes during a wait. A pass in progress runs to its end.
void RunSyncLoop(SyncRunner& runner, std::chrono::nanoseconds interval, const LoopSeams& seams);

// SyncReply is the body of POST /sync for the results of a pass, or {"status":"busy"} for none.
json::Value SyncReply(const std::optional<std::vector<sync::Result>>& results);

// StartSyncLoop makes the service's runner, logs the "  Sync:" start-up line and starts the loop's thread
// when config.json holds a member identity.
void StartSyncLoop(ServiceState& state);
// StopSyncLoop waits for the loop's thread after the stop signal has been closed.
void StopSyncLoop(ServiceState& state);
// SyncHealth gives the member objects of /health; empty leaves the "members" key out. A state file that
// cannot be read (or an identity id that names no folder of its own) shows as an empty state whose
// last_error says why.
std::vector<json::Value> SyncHealth(const std::filesystem::path& home);

// HandleSync is POST /sync: a pass (forced when the first `force` value is exactly "1"), waited for.
void HandleSync(const ServiceState& state, https::Request& req, https::Response& res);

}  // namespace quorvane::service
