// The generate command: a loose key set in a folder of its own, touching neither config.json nor any document.
#include <iostream>

#include "cmd/quorvane-keytool/key_pairs.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "cmd/quorvane-keytool/profile_files.h"
#include "internal/console/safe_text.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/text/format.h"

namespace quorvane::keytool {

int RunGenerate(const std::string& dir, const std::string& label) {
  const std::string folder = files::JoinPath(dir, label);
  if (auto made = files::MkdirAll(folder, 0700); !made) {
    std::cerr << console::Sprintf("Error creating directory: %v\n", made.error()) << std::flush;
    return 1;
  }
  auto path = [&folder](const KeyFile& file) { return files::JoinPath(folder, file.name); };

  auto ed = WriteSigningPair(folder);
  if (!ed) {
    if (ed.error().step == KeyStep::kSavePublic) {
      std::cerr << console::Sprintf("Error saving public key: %v\n", ed.error().error) << std::flush;
      return 1;
    }
    return PrintError(ed.error().error.Text());
  }
  auto x = WriteEncryptionPair(folder);
  if (!x) {
    return PrintError(x.error().error.Text());
  }
  auto pq = WritePQPair(folder);
  if (!pq) {
    return PrintError(pq.error().error.Text());
  }

  std::cout << console::Sprintf("Keys generated in: %s\n", folder)
            << console::Sprintf("  Signing:    %s\n", path(kSigningKey))
            << console::Sprintf("  Signing PK: %s (multibase: %s)\n", path(kSigningPublic), ed->public_multibase)
            << console::Sprintf("  Encrypt:    %s\n", path(kEncryptionKey))
            << console::Sprintf("  Encrypt PK: %s (multibase: %s)\n", path(kEncryptionPublic), x->public_multibase)
            << console::Sprintf("  PQ Sign:    %s\n", path(kPQKey))
            << console::Sprintf("  PQ Sign PK: %s (multibase: %s)\n", path(kPQPublic), pq->public_multibase)
            << std::flush;
  return 0;
}

}  // namespace quorvane::keytool
