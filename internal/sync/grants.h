// Inside the package: the grant steps of a pass and the helpers the pass and they share.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/config/records.h"
#include "internal/crypto/x25519.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/api_client.h"
#include "internal/sync/state.h"
#include "internal/sync/sync.h"
#include "platform/text/format.h"

namespace quorvane::sync {

// HomeOf is the options' home directory, or QuorvaneDir.
std::filesystem::path HomeOf(const SyncOptions& options);

// Logf gives one formatted progress line to the options' callback, when there is one.
template <class... Args>
void Logf(const SyncOptions& options, std::string_view format, const Args&... args) {
  if (options.logf) {
    options.logf(text::Sprintf(format, args...));
  }
}

// GrantContext is what the grant steps of one identity's pass work with.
struct GrantContext {
  const SyncOptions& options;
  const setup::APIClient& client;
  std::filesystem::path home;
  std::string identity_id;
  config::Identity identity;
  // Past it no grant is started and nothing more is asked of the network.
  std::chrono::steady_clock::time_point deadline;
  // The member's own encryption key, read by the first grant that needs it and kept for the rest of the
  // pass (or the reason it could not be read).
  std::optional<errors::Result<crypto::X25519PrivateKey>> member_key;
};

// ResolveOptionsFor bounds a DID resolution of the pass by what is left of its deadline.
didcore::ResolveOptions ResolveOptionsFor(const GrantContext& ctx);

// ApplyGrants walks the grants of a sync answer in order: installs each that is not present at its version,
// removes each revoked one, acknowledges each outcome, and records installed grants in `state`. It gives the
// grants that failed; a failure never stops the walk.
std::vector<std::string> ApplyGrants(GrantContext& ctx, State& state, Result& result,
                                     const std::vector<setup::SyncGrant>& grants);

}  // namespace quorvane::sync
