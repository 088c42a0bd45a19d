// The full-screen interface: the model of tui_model.h on the shared job screen, in the terminal toolkit's
// event loop on the alternate screen.
#include "cmd/quorvane-sign/tui.h"

#include <memory>

#include "cmd/quorvane-sign/tui_model.h"
#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"

namespace quorvane::sign {

int RunSignTUI(const Request& request) {
  SignTUIDeps deps;
  std::shared_ptr<tui::PendingWork> tracker = deps.tracker;
  // The outcome is kept outside the model too: a signing the user left while it ran still decides the status.
  auto record = std::make_shared<console::JobRecord>();
  deps.sign = [sign = deps.sign, record](const SignJob& job) {
    SignDoneMsg done = sign(job);
    record->err = done.err;
    if (!done.err) {
      record->written = console::Sprintf("Signed: %s\n", done.vrfy_path);
    }
    return done;
  };
  auto ran = tui::Run(console::Scrolling(NewSignTUIModel(request, std::move(deps))));
  // A signing still running finishes before Run returns, with the terminal already restored, so leaving
  // never cuts off the sidecar being written.
  tracker->Wait();
  const bool shown = ran && ran->Inner().err.has_value();
  return console::FinishJobScreen(ran ? errors::Status{} : errors::Status(std::unexpected(ran.error())), shown,
                                  *record);
}

}  // namespace quorvane::sign
