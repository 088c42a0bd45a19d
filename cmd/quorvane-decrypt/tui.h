// The full-screen interface of quorvane-decrypt.
#pragma once

#include "cmd/quorvane-decrypt/request.h"

namespace quorvane::decrypt {

// RunDecryptTUI decrypts through the full-screen interface and gives the exit status: 0 whenever the
// interface ends normally, whatever the decryption's outcome; 1 when the interface itself fails
// ("TUI error: %v").
int RunDecryptTUI(const Request& request);

}  // namespace quorvane::decrypt
