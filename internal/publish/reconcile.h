// The reconciliation of the organisation's did.json with this installation: the document lists every key of
// the installation that belongs to the organisation. Key folders without a profile are adopted as department
// profiles, the keys of every organisation profile that did.json lacks are appended (a published key of the
// same id that no longer matches moves to the key history), keys in older text forms are rewritten in the
// standard one, and did.json is written, signed again and pushed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/publish/context.h"
#include "internal/setup/home_document.h"

namespace quorvane::publish {

// The organisation's profile, as every writer of the home's did.json finds it.
using setup::FindOrgProfile;

struct ReconcileRequest {
  std::filesystem::path home;
  bool push = true;      // push the document when it changed (a managed installation)
  std::string identity;  // the business identity to publish with; empty: the active profile's
  ClientFor client_for;
};

struct ReconcileSummary {
  bool changed = false;                // did.json was written
  std::optional<errors::Error> push;   // the push that failed, when one did
};

// Reconcile runs the reconciliation under the set-up lock, config.json, did.json and its sidecar changing
// together under the config lock. Its lines go to `progress`; an error carrying Stopped is a step
// that ended the run, any other the lock's, the commit's or the choice of the publishing identity.
errors::Result<ReconcileSummary> Reconcile(const ReconcileRequest& request, const console::Progress& progress);

}  // namespace quorvane::publish
