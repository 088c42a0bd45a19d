#include "internal/verifier/budget.h"

#include <algorithm>

#include "internal/didcore/resolve.h"

namespace quorvane::verifier::internal {

bool Budget::Expired() const {
  if (ctx_.cancel != nullptr && ctx_.cancel->load()) {
    return true;
  }
  return ctx_.deadline && std::chrono::steady_clock::now() >= *ctx_.deadline;
}

std::chrono::milliseconds Budget::Limit(std::chrono::milliseconds normal) const {
  constexpr std::chrono::milliseconds kFloor{1};
  if (Expired()) {
    return kFloor;
  }
  if (!ctx_.deadline) {
    return normal;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*ctx_.deadline - std::chrono::steady_clock::now());
  return std::max(kFloor, std::min(normal, left));
}

errors::Result<didcore::Resolved> ResolveWithin(const Budget& budget, std::string_view did,
                                                const std::string& local_path,
                                                const std::function<bool(const sockaddr*, socklen_t)>& allow_address) {
  didcore::ResolveOptions ro;
  ro.local_path = local_path;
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
  return [local = std::move(local_path), budget](std::string_view did) {
    return ResolveDocument(budget, did, local);
  };
}

}  // namespace quorvane::verifier::internal
