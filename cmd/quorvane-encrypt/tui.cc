// The full-screen interface: the model of tui_model.h on the shared job screen, in the terminal toolkit's
// event loop on the alternate screen.
#include "cmd/quorvane-encrypt/tui.h"

#include <memory>

#include "cmd/quorvane-encrypt/tui_model.h"
#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"

namespace quorvane::encrypt {

int RunEncryptTUI(const Request& request) {
  EncryptTUIDeps deps;
  // The outcome is kept outside the model too: when the interface fails, what was written is still told. A
  // failure the screen shows, of the look-up or of the encryption, is a failure: "quorvane-encrypt x bob@y
  // && rm x" must not remove the only copy.
  auto record = std::make_shared<console::JobRecord>();
  deps.encrypt = console::Recorded(deps.encrypt, record, [](const EncryptDoneMsg& done, console::JobRecord& kept) {
    kept.err = done.err;
    if (!done.err) {
      kept.written = console::Sprintf("Encrypted: %s\nMetadata:  %s\n", done.enc_path, done.meta_path);
    }
  });
  const std::shared_ptr<tui::PendingWork> pending = deps.pending;
  return console::RunJobScreen(NewEncryptTUIModel(request, std::move(deps)), *pending, *record);
}

}  // namespace quorvane::encrypt
