// The full-screen interface: the model of tui_model.h on the shared job screen, in the terminal toolkit's
// event loop on the alternate screen.
#include "cmd/quorvane-decrypt/tui.h"

#include <memory>

#include "cmd/quorvane-decrypt/tui_model.h"
#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"

namespace quorvane::decrypt {

int RunDecryptTUI(const Request& request) {
  DecryptTUIDeps deps;
  std::shared_ptr<tui::PendingWork> pending = deps.pending;
  // The outcome is kept outside the model too: when the interface fails, what was written is still told.
  auto record = std::make_shared<console::JobRecord>();
  auto keep = [record](const DecryptDoneMsg& done) {
    record->err = done.err;
    // Left while asked whether to replace a file, the run wrote nothing, and says so.
    if (!done.existing.empty()) {
      record->err = encryptor::RefusalError(done.existing);
    }
    if (done.result) {
      record->written = console::Sprintf("Decrypted: %s\n", done.result->output_path);
      if (!done.result->vrfy_path.empty()) {
        record->written += console::Sprintf("Signature: %s\n", done.result->vrfy_path);
      }
    }
  };
  deps.decrypt = [decrypt = deps.decrypt, keep](const Request& r) {
    DecryptDoneMsg done = decrypt(r);
    keep(done);
    return done;
  };
  deps.finish = [finish = deps.finish, keep](const std::shared_ptr<encryptor::PreparedDecryption>& prepared,
                                             bool replace) {
    DecryptDoneMsg done = finish(prepared, replace);
    keep(done);
    return done;
  };
  auto ran = tui::Run(console::Scrolling(NewDecryptTUIModel(request, std::move(deps))));
  // A decryption still running finishes before Run returns, with the terminal already restored: its output
  // is then either whole or absent, never a temporary file left behind. A failed decryption is a failure,
  // shown or not: "quorvane-decrypt x.enc && rm x.enc" must not remove the only copy.
  pending->Wait();
  const bool shown = ran && ran->Inner().err.has_value();
  return console::FinishJobScreen(ran ? errors::Status{} : errors::Status(std::unexpected(ran.error())), shown,
                                  *record);
}

}  // namespace quorvane::decrypt
