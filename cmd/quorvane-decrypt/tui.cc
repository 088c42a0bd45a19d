// The full-screen interface: the model of tui_model.h on the shared job screen, in the terminal toolkit's
// event loop on the alternate screen.
#include "cmd/quorvane-decrypt/tui.h"

#include <memory>

#include "cmd/quorvane-decrypt/tui_model.h"
#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"

namespace quorvane::decrypt {
namespace {

// Keep puts a decryption's outcome in the record, for a screen that failed or that the user left.
void Keep(const DecryptDoneMsg& done, console::JobRecord& kept) {
  kept.err = done.err;
  // Left while asked whether to replace a file, the run wrote nothing, and says so.
  if (!done.existing.empty()) {
    kept.err = encryptor::RefusalError(done.existing);
  }
  if (done.result) {
    kept.written = console::Sprintf("Decrypted: %s\n", done.result->output_path);
    if (!done.result->vrfy_path.empty()) {
      kept.written += console::Sprintf("Signature: %s\n", done.result->vrfy_path);
    }
  }
}

}  // namespace

int RunDecryptTUI(const Request& request) {
  DecryptTUIDeps deps;
  // The outcome is kept outside the model too: when the interface fails, what was written is still told. A
  // failed decryption is a failure, shown or not: "quorvane-decrypt x.enc && rm x.enc" must not remove the
  // only copy.
  auto record = std::make_shared<console::JobRecord>();
  deps.decrypt = console::Recorded(deps.decrypt, record, Keep);
  deps.finish = console::Recorded(deps.finish, record, Keep);
  const std::shared_ptr<tui::PendingWork> pending = deps.pending;
  return console::RunJobScreen(NewDecryptTUIModel(request, std::move(deps)), *pending, *record);
}

}  // namespace quorvane::decrypt
