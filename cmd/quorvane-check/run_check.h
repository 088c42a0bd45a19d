// The whole check of one installation, section by section, as the plain run prints it.
#pragma once

#include "cmd/quorvane-check/report.h"

namespace quorvane::check {

// RunCheck runs every applicable section on `report` (fresh), prints the summary and gives the exit
// status: 1 when a failure was recorded, else 0. It writes nothing but the trust-registry answer cache.
int RunCheck(Report& report);

}  // namespace quorvane::check
