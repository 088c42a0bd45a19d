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
  std::shared_ptr<tui::PendingWork> pending = deps.pending;
  // The outcome is kept outside the model too: when the interface fails, what was written is still told.
  auto record = std::make_shared<console::JobRecord>();
  deps.encrypt = [encrypt = deps.encrypt, record](const EncryptJob& job) {
    EncryptDoneMsg done = encrypt(job);
    record->err = done.err;
    if (!done.err) {
      record->written = console::Sprintf("Encrypted: %s\nMetadata:  %s\n", done.enc_path, done.meta_path);
    }
    return done;
  };
  auto ran = tui::Run(console::Scrolling(NewEncryptTUIModel(request, std::move(deps))));
  // An encryption still running finishes before Run returns, with the terminal already restored: leaving
  // never strands a temporary file or a description without its encrypted file.
  pending->Wait();
  // A failure shown (of the look-up or the encryption) is a failure: "quorvane-encrypt x bob@y && rm x" must
  // not remove the only copy. An encryption the user left while it ran decides the same way, and its error,
  // never shown, is said there. Leaving before the encryption began is no failure.
  if (ran && ran->Inner().err) {
    return 1;
  }
  return console::FinishJobScreen(ran ? errors::Status{} : errors::Status(std::unexpected(ran.error())),
                                  /*shown=*/false, *record);
}

}  // namespace quorvane::encrypt
