// The live status of a membership: what the registry that issued the credential says now.
#pragma once

#include <string>
#include <string_view>

#include "internal/gaiax/credential.h"
#include "internal/trustregistry/trustregistry.h"
#include "platform/text/time.h"

namespace quorvane::gaiaxcli {

// MembershipClient gives the trust-registry client that asks about a membership credential: the registry
// its credentialStatus (type "TRQPAuthorization") names, 10 s, the authorization it names as the action;
// none for a credential that names no live status.
std::optional<trustregistry::Client> MembershipClient(const gaiax::Credential& membership);

// StatusText is the one-line reading of a registry's answer ("ACTIVE (asked live)", "SUSPENDED (asked
// live)", "unknown: registry unreachable", ...).
std::string StatusText(const trustregistry::AuthResult& answer);

// MembershipStatus is one line about a membership: its validity text when it is not valid at `now`,
// "valid (no live status)" when it names no live status, else what its registry answers for `holder`.
std::string MembershipStatus(const gaiax::Credential& membership, std::string_view holder, const text::Time& now);

}  // namespace quorvane::gaiaxcli
