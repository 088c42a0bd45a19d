// The full-screen interface of quorvane-sign.
#pragma once

#include "cmd/quorvane-sign/request.h"

namespace quorvane::sign {

// RunSignTUI signs through the full-screen interface and gives the exit status: 0 after a signature was
// written or kept and when the user left before any signing began; 1 when the signing failed (also one the
// user left while it ran, whose "Error: %v" is then printed) and when the interface itself fails
// ("TUI error: %v").
int RunSignTUI(const Request& request);

}  // namespace quorvane::sign
