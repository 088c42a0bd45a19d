// The re-enrolment guard as the command line shows it: already enrolled ends quietly, a refusal with an
// error, a granted --replace-keys with its warning.
#pragma once

#include <string>

#include "cmd/quorvane-setup/program.h"
#include "platform/errors/errors.h"
#include "internal/setup/reenrolment_guard.h"

namespace quorvane::setupcli {

using setup::AlreadyEnrolled;
using setup::GuardAgainUnderLock;
using setup::GuardedHome;
using setup::GuardReenrolment;
using setup::PublishedBusiness;
using setup::PublishedProfessional;

// ExitOnGuard turns the guard's outcome into the command line's: already enrolled ends the run with status
// 0 (the text on standard output), a refusal with status 1; going on prints the --replace-keys warning.
OrExit<void> ExitOnGuard(const errors::Result<std::string>& outcome);

}  // namespace quorvane::setupcli
