// The pull: the local copies of this installation's published files brought up to date. For every profile
// its DID document (with, where it comes from its did:web location, the sidecar and the history beside it),
// and for every business identity the trust registries its enrolment service manages. Every problem is a
// line and the next item is taken.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/publish/context.h"

namespace quorvane::publish {

struct PullRequest {
  std::filesystem::path home;  // the home directory pulled into
  ClientFor client_for;
};

// Pull runs the whole pull under the set-up lock, with config.json loaded under it, so that no set-up or
// rotation writes the same files meanwhile. It fails only when the lock cannot be had (another set-up runs
// longer than the lock's wait), a pending rotation cannot be finished or config.json does not load; every
// other problem is a line on `progress`.
errors::Status Pull(const PullRequest& request, const console::Progress& progress);

// PullTrustedRegistries refreshes, under the config lock, the registries that identity `id`'s enrolment
// service manages, and writes config.json only when they changed.
void PullTrustedRegistries(const std::filesystem::path& home, std::string_view id, const config::Identity& identity,
                           const ClientFor& client_for, const console::Progress& progress);

}  // namespace quorvane::publish
