#include "internal/setup/trust_registries.h"

namespace quorvane::setup {

std::vector<config::TrustRegistryRef> TrustRegistryRefs(const std::vector<SyncTrustRegistry>& offered) {
  std::vector<config::TrustRegistryRef> out;
  out.reserve(offered.size());
  for (const SyncTrustRegistry& r : offered) {
    out.push_back({.did = r.did, .name = r.name, .endpoint = r.endpoint, .query_token = r.query_token});
  }
  return out;
}

}  // namespace quorvane::setup
