// The trust registries this installation trusts, as config.json records them: the ones a business's
// enrolment service manages for its installations, and the edits of the list a user makes, which leave the
// managed entries to that business's dashboard.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/config/records.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_records.h"

namespace quorvane::setup {

// TrustRegistryRefs gives each offered registry as a config.json entry with the same DID, name, endpoint
// and query token, not disabled and under no identity (SetManagedTrustRegistries sets that).
std::vector<config::TrustRegistryRef> TrustRegistryRefs(const std::vector<SyncTrustRegistry>& offered);

// ManagedTrustRegistryError is the refusal to change the entry `did` that business identity `identity`
// manages: "%s is managed by your business (identity %s): change it on that business's dashboard, Trusted
// registries".
errors::Error ManagedTrustRegistryError(std::string_view did, std::string_view identity);

// PutTrustedRegistry puts `entry` into the config.json at `path` under the config lock: in place of the first
// entry of its DID, else at the end (a configuration of version 3.0 or 3.1 written as the present version).
// A DID that a business has come to manage meanwhile is refused with ManagedTrustRegistryError.
errors::Status PutTrustedRegistry(const std::filesystem::path& path, const config::TrustRegistryRef& entry);

// RemoveTrustedRegistry removes every entry of `did` from the config.json at `path` under the config lock.
// Errors: "%s is managed by your business (identity %s): remove or disable it on that business's dashboard,
// Trusted registries.", "%s is not configured".
errors::Status RemoveTrustedRegistry(const std::filesystem::path& path, std::string_view did);

}  // namespace quorvane::setup
