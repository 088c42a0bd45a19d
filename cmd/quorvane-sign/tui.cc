// The full-screen interface is not written yet: until it is, a run that would open it signs on the plain path.
#include "cmd/quorvane-sign/tui.h"

#include "cmd/quorvane-sign/present.h"
#include "cmd/quorvane-sign/run.h"

namespace quorvane::sign {

int RunSignTUI(const Request& request) {
  auto presenter = NewPlainPresenter();
  return RunSign(request, *presenter);
}

}  // namespace quorvane::sign
