// The generate command: a loose key set in a folder of its own, touching neither config.json nor any document.
#include <iostream>

#include "cmd/quorvane-keytool/front_end.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/profilekeys/generate.h"
#include "platform/files/paths.h"
#include "platform/text/format.h"

namespace quorvane::keytool {

// Returns 0 once the listing is written, or the 1 that PrintFailure gives; a failed generation
// prints nothing on standard output.
int RunGenerate(const std::string& dir, const std::string& label) {
  auto made = profilekeys::GenerateKeySet({.dir = dir, .label = label});
  if (!made) {
    return PrintFailure(made.error());
  }
  // Paths start from the folder the result reports, not from `dir`, so the listing stays right if
  // the two differ. The lambda holds `made` by reference and reads it only after the error check
  // above.
  auto path = [&made](const config::KeyFile& file) { return files::JoinPath(made->folder, file.name); };
  // The private key lines show just a path, so no private key content reaches the terminal; the
  // public ones add their multibase text.
  std::cout << console::Sprintf("Keys generated in: %s\n", made->folder)
            << console::Sprintf("  Signing:    %s\n", path(config::kSigningKey))
            << console::Sprintf("  Signing PK: %s (multibase: %s)\n", path(config::kSigningPublic),
                                made->signing_multibase)
            << console::Sprintf("  Encrypt:    %s\n", path(config::kEncryptionKey))
            << console::Sprintf("  Encrypt PK: %s (multibase: %s)\n", path(config::kEncryptionPublic),
                                made->encryption_multibase)
            << console::Sprintf("  PQ Sign:    %s\n", path(config::kPQKey))
            << console::Sprintf("  PQ Sign PK: %s (multibase: %s)\n", path(config::kPQPublic), made->pq_multibase)
            << std::flush;
  return 0;
}

}  // namespace quorvane::keytool
