/*
 * Cuts DID resolution to the time a verification has left. A Budget wraps the caller's Context,
 * and ResolveWithin asks it for a limit at the start of each resolution. ResolveDocument goes
 * through ResolveWithin, as does the resolver made for timestamp checks, so a later lookup gets a
 * shorter limit once the deadline is near.
 */
#include "internal/verifier/budget.h"

#include <algorithm>

#include "internal/didcore/resolve.h"

namespace quorvane::verifier::internal {

bool Budget::Expired() const { return verifier::Expired(ctx_); }

bool Budget::RanOut() const { return verifier::RanOut(ctx_); }

std::chrono::milliseconds Budget::Limit(std::chrono::milliseconds normal) const { return TimeLeft(ctx_, normal); }

errors::Result<didcore::Resolved> ResolveWithin(const Budget& budget, std::string_view did,
                                                const std::string& local_path,
                                                const std::function<bool(const sockaddr*, socklen_t)>& allow_address) {
  didcore::ResolveOptions ro;
  ro.local_path = local_path;
  // Computed here rather than when the Budget is made, since earlier steps use up the same
  // deadline.
  ro.fetch.timeout = budget.Limit(didcore::kResolveTimeout);
  ro.fetch.allow_address = allow_address;
  return didcore::ResolveDID(did, ro);
}

errors::Result<didcore::DIDDocument> ResolveDocument(
    const Budget& budget, std::string_view did, const std::string& local_path,
    const std::function<bool(const sockaddr*, socklen_t)>& allow_address) {
  auto resolved = ResolveWithin(budget, did, local_path, allow_address);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::move(resolved->document);
}

timestamp::DIDResolver NetworkTSAResolver(std::string local_path, Budget budget) {
  // Path and budget are captured by value because the resolver outlives this call.
  return [local = std::move(local_path), budget](std::string_view did) {
    return ResolveDocument(budget, did, local);
  };
}

}  // namespace quorvane::verifier::internal
