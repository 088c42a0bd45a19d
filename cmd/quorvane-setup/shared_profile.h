// business --shared-profile NAME --action-token T [--rotate] [--signer P] [--identity ID]: the
// administrator's side of a shared profile (publish::PublishSharedProfile). The command checks its
// arguments, the machine's enrolment and the token's environment, then runs the publication and reports it.
#pragma once

#include <string>
#include <vector>

namespace quorvane::setupcli {

// RunSharedProfile runs the command with the arguments after the word business and gives the exit status.
int RunSharedProfile(const std::vector<std::string>& args);

}  // namespace quorvane::setupcli
