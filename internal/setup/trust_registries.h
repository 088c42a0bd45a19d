// The trust registries a business's enrolment service manages for its installations, as config.json
// records them.
#pragma once

#include <vector>

#include "internal/config/records.h"
#include "internal/setup/api_records.h"

namespace quorvane::setup {

// TrustRegistryRefs gives each offered registry as a config.json entry with the same DID, name, endpoint
// and query token, not disabled and under no identity (SetManagedTrustRegistries sets that).
std::vector<config::TrustRegistryRef> TrustRegistryRefs(const std::vector<SyncTrustRegistry>& offered);

}  // namespace quorvane::setup
