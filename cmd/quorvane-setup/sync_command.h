// --sync [--force] [--identity ID]: the member sync pass now, instead of at the local service's next
// periodic pass, with its progress lines and one summary per member identity.
#pragma once

#include <string_view>

#include "cmd/quorvane-setup/streams.h"
#include "internal/sync/sync.h"

namespace quorvane::setupcli {

// PrintSyncResult prints one identity's outcome: its error on `err`, else what the pass did on `out`.
void PrintSyncResult(const sync::Result& result, const Streams& streams);

// RunSync runs the pass for the member identity `identity` (empty: every one) and gives the exit status: 1
// when the pass of any identity failed.
int RunSync(bool force, std::string_view identity);

}  // namespace quorvane::setupcli
