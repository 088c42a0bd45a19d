// The full-screen interface: the model of tui_model.h in the terminal toolkit's event loop on the alternate
// screen.
#include "cmd/quorvane-decrypt/tui.h"

#include <iostream>

#include "cmd/quorvane-decrypt/tui_model.h"
#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"
#include "platform/tui/program.h"

namespace quorvane::decrypt {

int RunDecryptTUI(const Request& request) {
  DecryptTUIDeps deps;
  std::shared_ptr<tui::PendingWork> pending = deps.pending;
  // The outcome is kept outside the model too: when the interface fails, what was written is still told.
  auto outcome = std::make_shared<std::optional<DecryptDoneMsg>>();
  deps.decrypt = [decrypt = deps.decrypt, outcome](const Request& r) {
    DecryptDoneMsg done = decrypt(r);
    *outcome = done;
    return done;
  };
  auto ran = tui::Run(NewDecryptTUIModel(request, std::move(deps)));
  // A decryption still running finishes before Run returns, with the terminal already restored: its output
  // is then either whole or absent, never a temporary file left behind.
  pending->Wait();
  if (!ran) {
    std::cerr << console::Sprintf("TUI error: %v\n", ran.error()) << std::flush;
    if (*outcome && (*outcome)->err) {
      console::PrintError(*(*outcome)->err);
    } else if (*outcome && (*outcome)->result) {
      const encryptor::DecryptResult& result = *(*outcome)->result;
      std::string lines = console::Sprintf("Decrypted: %s\n", result.output_path);
      if (!result.vrfy_path.empty()) {
        lines += console::Sprintf("Signature: %s\n", result.vrfy_path);
      }
      std::cout << lines << std::flush;
    }
    return 1;
  }
  // A failed decryption is a failure, shown or not: "quorvane-decrypt x.enc && rm x.enc" must not remove the
  // only copy. What the screen never showed (the user left while it ran) is said here.
  if (*outcome && (*outcome)->err) {
    if (!ran->err) {
      console::PrintError(*(*outcome)->err);
    }
    return 1;
  }
  return 0;
}

}  // namespace quorvane::decrypt
