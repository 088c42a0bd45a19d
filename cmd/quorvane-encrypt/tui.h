// The full-screen interface of quorvane-encrypt.
#pragma once

#include "cmd/quorvane-encrypt/request.h"

namespace quorvane::encrypt {

// RunEncryptTUI encrypts through the full-screen interface (with --out honoured) and gives the exit status:
// 0 whenever the interface ends normally, whatever the encryption's outcome; 1 when the interface itself
// fails ("TUI error: %v").
int RunEncryptTUI(const Request& request);

}  // namespace quorvane::encrypt
