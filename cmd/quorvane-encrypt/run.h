// The plain and verbose path of quorvane-encrypt, and the raw form.
#pragma once

#include "cmd/quorvane-encrypt/present.h"
#include "cmd/quorvane-encrypt/request.h"

namespace quorvane::encrypt {

// RunEncrypt encrypts request.document for request.recipient and gives the exit status: 0 once both files
// are written, 1 when the routine fails ("Error: %v" on standard error).
int RunEncrypt(const Request& request, Presenter& presenter);

}  // namespace quorvane::encrypt
