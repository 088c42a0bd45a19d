// sync-state.json: what the member sync pass remembers about one member identity between passes, in the
// identity's folder identities/<id> of the home directory.
//
// The file is written without the configuration lock: the atomic replace keeps readers from ever seeing a
// half-written file, and when two passes of different programs overlap the last writer wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/binding.h"

namespace quorvane::sync {

inline constexpr std::string_view kStateFileName = "sync-state.json";
inline constexpr std::int64_t kStateVersion = 1;

// InstalledGrant is a shared-profile grant installed on this machine.
struct InstalledGrant {
  std::int64_t version = 0;
  std::string installed_at;  // UTC, whole seconds, "Z"

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &InstalledGrant::version),
                      json::Field("installedAt", &InstalledGrant::installed_at)};
  }
  friend bool operator==(const InstalledGrant&, const InstalledGrant&) = default;
};

// State is the file in memory. The caller that loaded a state owns it.
struct State {
  std::int64_t version = kStateVersion;
  std::string etag;           // ETag of the last full answer, sent back as If-None-Match
  std::string last_run;       // start of the last pass that reached the poll
  std::string last_ok;        // end of the last successful pass
  std::string last_error;     // why the last pass failed; cleared by a successful one
  std::string member_status;  // "active", "suspended" or what the service sends
  std::string member_did;
  std::string token_expires;         // as the service sent it
  std::vector<std::string> pending;  // "%s@%d (failed: %s)" and "%s@%d (remove failed)"
  std::map<std::string, InstalledGrant> grants;  // by profile name

  static constexpr auto JsonFields() {
    using S = State;
    return std::tuple{json::Field("version", &S::version),
                      json::Field("etag", &S::etag, json::kOmitEmpty),
                      json::Field("lastRun", &S::last_run, json::kOmitEmpty),
                      json::Field("lastOk", &S::last_ok, json::kOmitEmpty),
                      json::Field("lastError", &S::last_error, json::kOmitEmpty),
                      json::Field("memberStatus", &S::member_status, json::kOmitEmpty),
                      json::Field("memberDid", &S::member_did, json::kOmitEmpty),
                      json::Field("tokenExpires", &S::token_expires, json::kOmitEmpty),
                      json::Field("pendingGrants", &S::pending, json::kOmitEmpty),
                      json::Field("grants", &S::grants, json::kOmitEmpty)};
  }
  friend bool operator==(const State&, const State&) = default;
};

// StateFileFor is <home>/identities/<identity id>/sync-state.json.
std::filesystem::path StateFileFor(const std::filesystem::path& home, std::string_view identity_id);

// LoadState reads the identity's state. A missing file, or one that is not this object, reads as a fresh
// state (version 1, nothing else) and no error; absent keys keep the fresh values. Any other read failure
// (permissions, a folder or a pipe in the file's place) is "failed to read sync state" with the cause, and no
// state. An identity id that is not one folder name (config::CheckIdentityID) is refused before any path is
// made of it, by SaveState too: that state file is neither read nor written.
errors::Result<State> LoadState(const std::filesystem::path& home, std::string_view identity_id);

// SaveState writes the state indented by two blanks with a closing line feed, making the identity's folder
// (0700) when missing, through WriteFileAtomic with mode 0600.
errors::Status SaveState(const std::filesystem::path& home, std::string_view identity_id, const State& state);

// Now is the current time as every time the pass records: UTC, RFC 3339, whole seconds, "Z".
std::string Now();

}  // namespace quorvane::sync
