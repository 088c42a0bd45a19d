// The plain and verbose path of quorvane-decrypt.
#pragma once

#include "cmd/quorvane-decrypt/present.h"
#include "cmd/quorvane-decrypt/request.h"

namespace quorvane::decrypt {

// RunDecrypt decrypts request.enc_path and gives the exit status: 0 once the document is written, 1 when
// the routine fails ("Error: %v" on standard error). Outputs that would replace files there are asked about
// on the console (MayReplace) and refused without one.
int RunDecrypt(const Request& request, Presenter& presenter);

}  // namespace quorvane::decrypt
