// What the key tool's commands share on the terminal: the confirmation question, the failure line and where
// the workflows' progress goes.
#pragma once

#include <string_view>

#include "internal/console/progress.h"
#include "platform/errors/errors.h"

namespace quorvane::keytool {

// Confirm prints `question` on standard output and reads one line; only a first word of "y" or "Y"
// confirms. Any other answer prints "Cancelled."; the end of the input before any answer fails ("input
// ended before ... was answered"), so that a script cannot take it for a refusal.
errors::Result<bool> Confirm(std::string_view question);

// PrintFailure writes the failure to standard error, as "Error: <text>" or, for a step with a heading of
// its own, "<heading>: <cause>", and gives the exit status 1.
int PrintFailure(const errors::Error& error);

// Terminal is the progress of a workflow on standard output and standard error.
const console::Progress& Terminal();

}  // namespace quorvane::keytool
