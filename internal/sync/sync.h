// The member sync pass: keeps an installation that belongs to a member of a business in step with what the
// business publishes for that member at the enrolment service. One pass polls once per member identity with
// the ETag of the previous answer, records a changed member DID, installs or removes the granted shared
// profiles (acknowledging each), replaces the trust registries the business manages and saves the
// identity's sync-state.json.
//
// Every edit of config.json happens under the config lock with a 5 s wait, loading the file again inside
// it; the pass starts no threads and serves the identities one after another.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::sync {

// The reasons of a result that did nothing or finished.
inline constexpr std::string_view kReasonNoConfig = "no config.json";
inline constexpr std::string_view kReasonNotMember = "not a member installation (no member identity in config.json)";
inline constexpr std::string_view kReasonNoChange = "no change";
inline constexpr std::string_view kReasonUpToDate = "up to date";
inline constexpr std::string_view kReasonSuspended =
    "member is suspended by the business admin; signing as this member is refused until reactivated";

// The longest the pass of one identity may take; grants it has not reached by then wait for the next pass.
inline constexpr std::chrono::milliseconds kPassTimeLimit = std::chrono::minutes(2);

// Logf receives one progress line per event, already formatted.
using LogFunc = std::function<void(std::string_view line)>;

// SyncOptions say how a pass runs.
struct SyncOptions {
  // The User-Agent of every request of the pass when set; always sent as the `agent` of acknowledgements.
  std::string agent;
  // Poll without the stored ETag, so that the service sends a full answer.
  bool force = false;
  LogFunc logf;  // none: silent
  // The enrolment service's base URL for this pass; empty: the environment's service (QUORVANE_API_URL
  // overrides its host).
  std::string api_url;
  std::filesystem::path dir;  // the home directory; empty: QuorvaneDir
  // How long the pass of one identity may run, every request, resolution and grant included.
  std::chrono::milliseconds time_limit = kPassTimeLimit;
};

// Result is the outcome of the pass for one identity; callers turn it into their own output.
struct Result {
  std::string identity;  // empty only in a skipped result made before any identity was chosen
  bool skipped = false;
  std::string reason;  // empty when the pass failed
  bool not_modified = false;
  std::string member_status;  // from the answer, or the stored one when nothing changed
  bool did_changed = false;
  std::vector<std::string> pending_grants;  // grants whose installation or removal failed in this pass
  std::vector<std::string> installed;       // "<profile>@<version>" per grant installed in this pass
  std::vector<std::string> removed;         // the profile of each grant removed in this pass
  std::vector<std::string> notes;           // what the pass left alone on purpose, one line each
  bool out_of_time = false;                 // the pass's deadline left grants for the next pass
  int registries_changed = 0;               // managed trust registries added, updated and removed
  std::optional<errors::Error> err;         // why the pass for this identity failed
};

// RunAll runs the pass for the named identity, or for every member identity of the installation in sorted
// id order; a failure of one identity does not stop the next. The list is never empty: without a loadable
// config.json, or without a member identity, it holds one skipped result saying so.
std::vector<Result> RunAll(const SyncOptions& options, std::string_view identity_id);

}  // namespace quorvane::sync
