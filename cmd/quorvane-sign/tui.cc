// The full-screen interface: the model of tui_model.h in the terminal toolkit's event loop on the alternate
// screen.
#include "cmd/quorvane-sign/tui.h"

#include <iostream>

#include "cmd/quorvane-sign/tui_model.h"
#include "platform/text/format.h"
#include "platform/tui/program.h"

namespace quorvane::sign {

int RunSignTUI(const Request& request) {
  SignTUIDeps deps;
  std::shared_ptr<tui::PendingWork> tracker = deps.tracker;
  auto ran = tui::Run(NewSignTUIModel(request, std::move(deps)));
  // The event loop does not wait for its commands; a signing still running finishes here, with the terminal
  // already restored, so leaving never cuts off the sidecar being written.
  tracker->Wait();
  if (!ran) {
    std::cerr << text::Sprintf("TUI error: %v\n", ran.error()) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace quorvane::sign
