// The plain and verbose path of quorvane-sign: decide, make the signer, check publication, sign, show.
#pragma once

#include "cmd/quorvane-sign/present.h"
#include "cmd/quorvane-sign/request.h"

namespace quorvane::sign {

// RunSign signs request.document and gives the exit status: 0 after a signature was written or an existing
// one kept, 1 when the signer cannot be made or the signing fails ("Error: %v" on standard error).
int RunSign(const Request& request, Presenter& presenter);

}  // namespace quorvane::sign
