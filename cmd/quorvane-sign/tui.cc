// The full-screen interface: the model of tui_model.h in the terminal toolkit's event loop on the alternate
// screen.
#include "cmd/quorvane-sign/tui.h"

#include <iostream>
#include <memory>
#include <optional>

#include "cmd/quorvane-sign/tui_model.h"
#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"
#include "platform/tui/program.h"

namespace quorvane::sign {

int RunSignTUI(const Request& request) {
  SignTUIDeps deps;
  std::shared_ptr<tui::PendingWork> tracker = deps.tracker;
  // The outcome is kept outside the model too: a signing the user left while it ran still decides the status.
  auto outcome = std::make_shared<std::optional<SignDoneMsg>>();
  deps.sign = [sign = deps.sign, outcome](const SignJob& job) {
    SignDoneMsg done = sign(job);
    *outcome = done;
    return done;
  };
  auto ran = tui::Run(NewSignTUIModel(request, std::move(deps)));
  // A signing still running finishes before Run returns, with the terminal already restored, so leaving
  // never cuts off the sidecar being written.
  tracker->Wait();
  if (!ran) {
    std::cerr << console::Sprintf("TUI error: %v\n", ran.error()) << std::flush;
    return 1;
  }
  // A failed signing is a failure, shown or not: a console line such as "quorvane-sign x && mail x" must not
  // go on. What the screen never showed is said here.
  if (*outcome && (*outcome)->err) {
    if (!ran->err) {
      console::PrintError(*(*outcome)->err);
    }
    return 1;
  }
  return 0;
}

}  // namespace quorvane::sign
