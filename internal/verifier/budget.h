// How much of a caller's overall deadline is left for the next network step of a verification.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/didcore/document.h"
#include "internal/didcore/resolve.h"
#include "platform/errors/errors.h"
#include "internal/timestamp/exchange.h"
#include "internal/verifier/options.h"

namespace quorvane::verifier::internal {

class Budget {
 public:
  explicit Budget(const Context& ctx) : ctx_(ctx) {}

  const Context& ctx() const { return ctx_; }
  // Expired: the deadline has passed or the call was cancelled.
  bool Expired() const;
  // RanOut: Expired, or so near the deadline that a request cut to it may have ended by its own clock.
  bool RanOut() const;
  // Limit is `normal`, or what is left of the deadline when that is shorter; never below 1 ms, because a
  // zero time-out reads as "no limit" in the clients below.
  std::chrono::milliseconds Limit(std::chrono::milliseconds normal) const;

 private:
  Context ctx_;
};

// ResolveWithin resolves a DID as the verifier does (the network, then `local_path`, then the snapshot
// cache), its fetch cut to what is left of the budget.
errors::Result<didcore::Resolved> ResolveWithin(const Budget& budget, std::string_view did,
                                                const std::string& local_path,
                                                const std::function<bool(const sockaddr*, socklen_t)>& allow_address);

// ResolveDocument is ResolveWithin with how the DID was answered dropped.
errors::Result<didcore::DIDDocument> ResolveDocument(
    const Budget& budget, std::string_view did, const std::string& local_path,
    const std::function<bool(const sockaddr*, socklen_t)>& allow_address = {});

// NetworkTSAResolver resolves timestamp-authority DIDs with ResolveDocument.
timestamp::DIDResolver NetworkTSAResolver(std::string local_path, Budget budget);

}  // namespace quorvane::verifier::internal
