// The full-screen interface: the model of tui_model.h in the terminal toolkit's event loop on the alternate
// screen.
#include "cmd/quorvane-encrypt/tui.h"

#include <iostream>

#include "cmd/quorvane-encrypt/tui_model.h"
#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"
#include "platform/tui/program.h"

namespace quorvane::encrypt {

int RunEncryptTUI(const Request& request) {
  EncryptTUIDeps deps;
  std::shared_ptr<tui::PendingWork> pending = deps.pending;
  // The outcome is kept outside the model too: when the interface fails, what was written is still told.
  auto outcome = std::make_shared<std::optional<EncryptDoneMsg>>();
  deps.encrypt = [encrypt = deps.encrypt, outcome](const EncryptJob& job) {
    EncryptDoneMsg done = encrypt(job);
    *outcome = done;
    return done;
  };
  auto ran = tui::Run(NewEncryptTUIModel(request, std::move(deps)));
  // An encryption still running finishes before Run returns, with the terminal already restored: leaving
  // never strands a temporary file or a description without its encrypted file.
  pending->Wait();
  if (!ran) {
    std::cerr << console::Sprintf("TUI error: %v\n", ran.error()) << std::flush;
    if (*outcome && (*outcome)->err) {
      console::PrintError(*(*outcome)->err);
    } else if (*outcome) {
      std::cout << console::Sprintf("Encrypted: %s\nMetadata:  %s\n", (*outcome)->enc_path, (*outcome)->meta_path)
                << std::flush;
    }
    return 1;
  }
  // A failure shown (of the look-up or the encryption) is a failure: "quorvane-encrypt x bob@y && rm x" must
  // not remove the only copy. An encryption the user left while it ran decides the same way, and its error,
  // never shown, is said here. Leaving before the encryption began is no failure.
  if (ran->err) {
    return 1;
  }
  if (*outcome && (*outcome)->err) {
    console::PrintError(*(*outcome)->err);
    return 1;
  }
  return 0;
}

}  // namespace quorvane::encrypt
