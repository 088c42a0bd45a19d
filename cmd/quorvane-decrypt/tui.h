// The full-screen interface of quorvane-decrypt.
#pragma once

#include "cmd/quorvane-decrypt/request.h"

namespace quorvane::decrypt {

// RunDecryptTUI decrypts through the full-screen interface and gives the exit status: 0 after the document
// was written; 1 when the decryption failed (also one the user left while it ran, whose "Error: %v" is
// then printed) and when the interface itself fails ("TUI error: %v").
int RunDecryptTUI(const Request& request);

}  // namespace quorvane::decrypt
