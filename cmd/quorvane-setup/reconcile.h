// business --reconcile-did: the organisation's did.json made to list every key of this installation that
// belongs to the organisation (publish::Reconcile), written, signed again and pushed.
#pragma once

#include <string>
#include <vector>

namespace quorvane::setupcli {

// RunReconcileDID runs the command with the arguments after the word business, its mode word included, and
// gives the exit status.
int RunReconcileDID(const std::vector<std::string>& args);

}  // namespace quorvane::setupcli
