// business --reconcile-did: makes the organisation's did.json list every key of this installation that
// belongs to the organisation. Key folders without a profile are adopted as department profiles, the keys
// of every organisation profile that did.json lacks are appended (a published key of the same id that no
// longer matches moves to the key history), keys in older text forms are rewritten in the standard one,
// and did.json is written, signed again and pushed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"

namespace quorvane::setupcli {

// FindOrgProfile gives the organisation's profile: one of key type "org", else one with key id "active"
// whose DID has neither ":public:" nor ":user:"; each search takes the first in name order.
std::optional<std::pair<std::string, config::Profile>> FindOrgProfile(const config::Config& config);

// RunReconcileDID runs the command with the arguments after the word business, its mode word included, and
// gives the exit status.
int RunReconcileDID(const std::vector<std::string>& args);

}  // namespace quorvane::setupcli
