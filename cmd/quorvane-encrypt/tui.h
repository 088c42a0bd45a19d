// The full-screen interface of quorvane-encrypt.
#pragma once

#include "cmd/quorvane-encrypt/request.h"

namespace quorvane::encrypt {

// RunEncryptTUI encrypts through the full-screen interface (with --out honoured) and gives the exit status:
// 0 after the files were written and when the user left before the encryption began; 1 when the look-up
// or the encryption failed (also an encryption the user left while it ran, whose "Error: %v" is then
// printed) and when the interface itself fails ("TUI error: %v").
int RunEncryptTUI(const Request& request);

}  // namespace quorvane::encrypt
