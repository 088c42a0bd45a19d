// --pull brings the local copies of this installation's published files up to date (publish::Pull); the
// command line and the menu run it with the same request.
#pragma once

#include "internal/publish/pull.h"

namespace quorvane::setupcli {

// PullRequestForRun is the pull of the home directory, each identity reached at its own enrolment host.
publish::PullRequest PullRequestForRun();

// RunPull is the command: a failure of the pull ends the run with status 1, else status 0.
int RunPull();

}  // namespace quorvane::setupcli
