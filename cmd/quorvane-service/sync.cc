/*
 * Runs the member sync from two sides, the background loop and POST /sync, through one SyncRunner
 * whose flag turns the later comer away. StartSyncLoop builds that runner and, given a member
 * identity, a thread in RunSyncLoop, which waits on the state's stop signal between passes.
 * Shutdown must close that signal before StopSyncLoop joins the thread. SyncHealth works apart
 * from the runner and loads the config and the saved state afresh on each call.
 */
#include "cmd/quorvane-service/sync.h"

#include <cmath>
#include <map>
#include <random>

#include "cmd/quorvane-service/api.h"
#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/startup.h"
#include "internal/sync/state.h"
#include "platform/json/binding.h"
#include "platform/text/duration.h"
#include "platform/text/utf8.h"

namespace quorvane::service {
namespace {

using Object = std::map<std::string, json::Value>;

// RunningGuard clears the running flag on every way out of a pass.
struct RunningGuard {
  // The guard may be built only after the exchange from 0 to 1 succeeded; otherwise leaving a
  // refused call would clear the flag of the pass still running.
  std::atomic<int>& flag;
  ~RunningGuard() { flag.store(0); }
};

// Safe makes a text of the pass one terminal-safe log line: much of it is the enrolment service's, and a line
// break in it would start a log line of its own.
std::string Safe(std::string_view text) { return text::TerminalSafe(text, text::Controls::kBlank); }

void LogResult(const sync::Result& r) {
  const std::string prefix = r.identity.empty() ? "" : Safe(r.identity) + ": ";
  // The first match wins, so an error hides skipped and not_modified; the notes are logged in each
  // case.
  if (r.err) {
    Logf("sync: %s%s", prefix, Safe(r.err->Text()));
  } else if (r.skipped) {
    Logf("sync: skipped (%s)", Safe(r.reason));
  } else if (r.not_modified) {
    Logf("sync: %sno change", prefix);
  } else {
    Logf("sync: %s%s (status=%s, pending=%d)", prefix, Safe(r.reason), Safe(r.member_status),
         r.pending_grants.size());
  }
  for (const std::string& note : r.notes) {
    Logf("sync: %s%s", prefix, Safe(note));
  }
}

json::Value ListOrNull(const std::vector<std::string>& items) {
  return items.empty() ? json::Value() : json::Encode(items);
}

}  // namespace

std::optional<std::vector<sync::Result>> SyncRunner::RunPass(bool force) {
  int idle = 0;
  // The test and the set are one atomic step, so two callers arriving together cannot both find 0.
  // The results are logged before the guard clears the flag, which keeps the result lines of two
  // passes from mixing.
  if (!running_.compare_exchange_strong(idle, 1)) {
    return std::nullopt;
  }
  RunningGuard guard{running_};
  sync::SyncOptions options;
  options.agent = std::string(kSyncAgent);
  options.force = force;
  std::vector<sync::Result> results = run_all_(options);
  for (const sync::Result& r : results) {
    LogResult(r);
  }
  return results;
}

std::chrono::nanoseconds SyncInterval(const config::Config* cfg) {
  if (cfg == nullptr || !cfg->service || cfg->service->sync_interval_minutes <= 0) {
    return kDefaultSyncInterval;
  }
  // Anything beyond a year is a typing slip; a year keeps the arithmetic of the waits far from overflow.
  const std::int64_t minutes = std::min<std::int64_t>(cfg->service->sync_interval_minutes, 366 * 24 * 60);
  return std::max<std::chrono::nanoseconds>(std::chrono::minutes(minutes), kMinSyncInterval);
}

std::chrono::nanoseconds NextWait(std::chrono::nanoseconds interval, double u) {
  // For 15 minutes a tenth is 90 s: u = 0 gives 13.5 minutes, 0.5 gives 15, and a u just below 1
  // gives just under 16.5. The jitter comes after the minimum was applied, so a 5 minute interval
  // can wait as little as 4.5.
  const double tenth = static_cast<double>(interval.count()) / 10;
  const double jitter = -tenth + u * 2 * tenth;
  return interval + std::chrono::nanoseconds(static_cast<std::int64_t>(std::trunc(jitter)));
}

void RunSyncLoop(SyncRunner& runner, std::chrono::nanoseconds interval, const LoopSeams& seams) {
  std::chrono::nanoseconds wait = kFirstSyncDelay;
  // A pass refused as busy still uses up its turn: the loop waits a whole interval again instead
  // of retrying.
  while (!seams.wait(wait)) {
    (void)runner.RunPass(/*force=*/false);
    wait = NextWait(interval, seams.uniform());
  }
}

json::Value SyncReply(const std::optional<std::vector<sync::Result>>& results) {
  // No value means busy; an empty vector is a finished pass with nothing to report and gives
  // "done" with empty results.
  if (!results) {
    return json::Encode(Object{{"status", json::Value::String("busy")}});
  }
  std::vector<json::Value> items;
  for (const sync::Result& r : *results) {
    Object o{
        {"identity", json::Value::String(r.identity)},
        {"installed", ListOrNull(r.installed)},
        {"member_status", json::Value::String(r.member_status)},
        {"not_modified", json::Value::Bool(r.not_modified)},
        {"pending_grants", ListOrNull(r.pending_grants)},
        {"reason", json::Value::String(r.reason)},
        {"removed", ListOrNull(r.removed)},
        {"skipped", json::Value::Bool(r.skipped)},
    };
    if (r.err) {
      o["error"] = json::Value::String(r.err->Text());
    }
    if (!r.notes.empty()) {
      o["notes"] = json::Encode(r.notes);
    }
    items.push_back(json::Encode(o));
  }
  return json::Encode(Object{{"results", json::Value::MakeArray(std::move(items))},
                             {"status", json::Value::String("done")}});
}

void StartSyncLoop(ServiceState& state) {
  // Made before the config is looked at, so POST /sync has a runner even when no loop starts.
  state.sync_runner = std::make_shared<SyncRunner>(
      [](const sync::SyncOptions& options) { return sync::RunAll(options, ""); });
  const auto cfg = ServiceConfig(state.home);
  if (!cfg || cfg->MemberIdentities().empty()) {
    Log("  Sync:   off (no member identity)");
    return;
  }
  const std::chrono::nanoseconds interval = SyncInterval(&*cfg);
  std::string dids;
  for (const std::string& id : cfg->MemberIdentities()) {
    dids += (dids.empty() ? "" : ", ") + cfg->Identity(id)->did;
  }
  Logf("  Sync:   every %s for %s", text::FormatDuration(interval), dids);
  // The thread holds state by reference, so state must outlive it. The interval is copied here; a
  // later change to config.json does not reach the running loop.
  state.sync_thread = std::thread([&state, interval] {
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Rounding in uniform_real_distribution may yield 1.0 itself; the cap at the largest double
    // below 1 keeps the range NextWait expects.
    const LoopSeams seams{
        .wait = [&state](std::chrono::nanoseconds d) { return state.stop.WaitFor(d); },
        .uniform = [&] { return std::min(uniform(random), std::nextafter(1.0, 0.0)); },
    };
    RunSyncLoop(*state.sync_runner, interval, seams);
  });
}

void StopSyncLoop(ServiceState& state) {
  // False when no loop was started or the thread was already joined; the call then does nothing.
  if (state.sync_thread.joinable()) {
    state.sync_thread.join();
  }
}

std::vector<json::Value> SyncHealth(const std::filesystem::path& home) {
  const auto cfg = ServiceConfig(home);
  if (!cfg) {
    return {};
  }
  std::vector<json::Value> members;
  for (const std::string& id : cfg->MemberIdentities()) {
    const config::Identity* identity = cfg->Identity(id);
    auto loaded = sync::LoadState(home, id);
    sync::State st = loaded ? std::move(*loaded) : sync::State{};
    if (!loaded) {
      st.last_error = loaded.error().Text();  // unreadable, or an id that names no folder below identities
    }
    Object o{
        {"identity", json::Value::String(id)},
        {"did", json::Value::String(identity->did)},
        {"org", json::Value::String(identity->org_did)},
        {"status", json::Value::String(st.member_status)},
    };
    if (!st.last_ok.empty()) {
      o["last_ok"] = json::Value::String(st.last_ok);
    }
    if (!st.last_error.empty()) {
      o["last_error"] = json::Value::String(st.last_error);
    }
    if (!st.pending.empty()) {
      o["pending_grants"] = json::Encode(st.pending);
    }
    members.push_back(json::Encode(o));
  }
  return members;
}

void HandleSync(const ServiceState& state, https::Request& req, https::Response& res) {
  if (!state.sync_runner) {
    JsonErr(res, "member sync is not running", 500);
    return;
  }
  const bool force = req.Query("force") == "1";
  // The pass runs on the calling thread, so the reply comes only when it ends; a busy runner is
  // answered at once, also through JsonResp and not as an error.
  JsonResp(res, SyncReply(state.sync_runner->RunPass(force)));
}

}  // namespace quorvane::service
