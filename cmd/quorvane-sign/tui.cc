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
  // The outcome is kept outside the model too: a signing the user left while it ran still decides the status.
  auto record = std::make_shared<console::JobRecord>();
  deps.sign = console::Recorded(deps.sign, record, [](const SignDoneMsg& done, console::JobRecord& kept) {
    kept.err = done.err;
    if (!done.err) {
      kept.written = console::Sprintf("Signed: %s\n", done.vrfy_path);
    }
  });
  const std::shared_ptr<tui::PendingWork> signing = deps.tracker;
  return console::RunJobScreen(NewSignTUIModel(request, std::move(deps)), *signing, *record);
}

}  // namespace quorvane::sign
