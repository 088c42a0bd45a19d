// The full-screen interface of quorvane-sign.
#pragma once

#include "cmd/quorvane-sign/request.h"

namespace quorvane::sign {

// RunSignTUI signs through the full-screen interface and gives the exit status: 0 whenever the interface
// ends normally, 1 when the interface itself fails ("TUI error: %v").
int RunSignTUI(const Request& request);

}  // namespace quorvane::sign
