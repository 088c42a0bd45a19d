// The identity commands: --active PROFILE, --identities and --remove-identity ID.
#pragma once

#include <string_view>

namespace quorvane::setupcli {

// RunSetActive makes a profile the active one and prints the report.
int RunSetActive(std::string_view profile);
// RunListIdentities prints the identities this installation holds.
int RunListIdentities();
// RunRemoveIdentity removes an identity that no profile uses, and its folder under identities, once the
// user confirms. The question comes before the config lock is taken; under it the file is loaded again and
// the identity checked again (still there, still unused), so that a change made meanwhile is neither lost
// nor overruled.
int RunRemoveIdentity(std::string_view id);

}  // namespace quorvane::setupcli
