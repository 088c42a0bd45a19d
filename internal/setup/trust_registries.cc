/*
 * Turns registries offered by the enrolment service into config.json entries, and edits the
 * configured list one DID at a time. Both edits check and change the configuration that
 * config::Update hands their callback, not one the caller read earlier, so whether a business
 * manages the DID is judged on the very state being edited.
 */
#include "internal/setup/trust_registries.h"

#include "internal/config/config.h"
#include "platform/text/format.h"

namespace quorvane::setup {

std::vector<config::TrustRegistryRef> TrustRegistryRefs(const std::vector<SyncTrustRegistry>& offered) {
  std::vector<config::TrustRegistryRef> out;
  out.reserve(offered.size());
  for (const SyncTrustRegistry& r : offered) {
    out.push_back({.did = r.did, .name = r.name, .endpoint = r.endpoint, .query_token = r.query_token});
  }
  return out;
}

errors::Error ManagedTrustRegistryError(std::string_view did, std::string_view identity) {
  return errors::Newf(
      "%s is managed by your business (identity %s): change it on that business's dashboard, Trusted registries",
      did, identity);
}

errors::Status PutTrustedRegistry(const std::filesystem::path& path, const config::TrustRegistryRef& entry) {
  return config::Update(path, [&](config::Config& fresh) -> errors::Status {
    // Checked before the version or the list is touched, so a refusal leaves `fresh` as it came.
    if (std::string managing = fresh.ManagedTrustRegistry(entry.did); !managing.empty()) {
      return std::unexpected(ManagedTrustRegistryError(entry.did, managing));
    }
    // Runs for a replacement as well as an append; any other version is kept as it is.
    if (fresh.version == "3.0" || fresh.version == "3.1") {
      fresh.version = std::string(config::kConfigVersion);
    }
    for (config::TrustRegistryRef& held : fresh.trust_registries) {
      if (held.did == entry.did) {
        // The whole entry is overwritten, so an empty query_token in `entry` clears the held one.
        // Later duplicates of the DID stay.
        held = entry;
        return {};
      }
    }
    fresh.trust_registries.push_back(entry);
    return {};
  });
}

errors::Status RemoveTrustedRegistry(const std::filesystem::path& path, std::string_view did) {
  return config::Update(path, [&](config::Config& fresh) -> errors::Status {
    if (std::string managing = fresh.ManagedTrustRegistry(did); !managing.empty()) {
      return errors::Failf(
          "%s is managed by your business (identity %s): remove or disable it on that business's dashboard, "
          "Trusted registries.",
          did, managing);
    }
    std::vector<config::TrustRegistryRef> kept;
    for (config::TrustRegistryRef& entry : fresh.trust_registries) {
      if (entry.did != did) {
        kept.push_back(std::move(entry));
      }
    }
    // Moving entries out does not shrink the old list, so equal counts mean that no entry matched.
    if (kept.size() == fresh.trust_registries.size()) {
      return errors::Failf("%s is not configured", did);
    }
    fresh.trust_registries = std::move(kept);
    return {};
  });
}

}  // namespace quorvane::setup
