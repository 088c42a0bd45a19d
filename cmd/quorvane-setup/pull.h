// --pull brings the local copies of this installation's published files up to date: for every profile its
// DID document (with, where it comes from its did:web location, the sidecar and the history beside it), and
// for every business identity the trust registries its enrolment service manages. Every problem is a line
// and the next item is taken.
#pragma once

#include <string_view>

#include "cmd/quorvane-setup/published_files.h"
#include "cmd/quorvane-setup/streams.h"
#include "internal/config/config.h"
#include "internal/errors/errors.h"

namespace quorvane::setupcli {

// DoPull runs the whole pull under the set-up lock, with config.json loaded under it, so that no set-up or
// rotation writes the same files meanwhile. It fails only when the lock cannot be had (another set-up runs
// longer than the lock's wait) or config.json does not load; every other problem is a line on `streams`.
errors::Status DoPull(const Streams& streams);

// PullTrustedRegistries refreshes, under the config lock, the registries that identity `id`'s enrolment
// service manages, and writes config.json only when they changed.
void PullTrustedRegistries(std::string_view id, const config::Identity& identity, const Streams& streams);

// RunPull is the command: a failure of DoPull ends the run with status 1, else status 0.
int RunPull();

}  // namespace quorvane::setupcli
