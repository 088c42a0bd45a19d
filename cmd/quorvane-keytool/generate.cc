// The generate command: a loose key set in a folder of its own, touching neither config.json nor any document.
#include <iostream>

#include "cmd/quorvane-keytool/keytool.h"
#include "cmd/quorvane-keytool/profile_files.h"
#include "internal/config/files.h"
#include "internal/config/paths.h"
#include "internal/console/safe_text.h"
#include "internal/keyset/key_set.h"
#include "platform/text/format.h"

namespace quorvane::keytool {

int RunGenerate(const std::string& dir, const std::string& label) {
  const std::string folder = config::internal::JoinPath(dir, label);
  if (auto made = config::MkdirAll(folder, 0700); !made) {
    std::cerr << console::Sprintf("Error creating directory: %v\n", made.error()) << std::flush;
    return 1;
  }
  auto path = [&folder](const config::KeyFile& file) { return config::internal::JoinPath(folder, file.name); };

  const keyset::KeyFileSink sink = keyset::InFolder(folder);
  auto ed = keyset::WriteSigningPair(sink);
  if (!ed) {
    if (ed.error().step == keyset::KeyStep::kSavePublic) {
      std::cerr << console::Sprintf("Error saving public key: %v\n", ed.error().error) << std::flush;
      return 1;
    }
    return PrintError(ed.error().error.Text());
  }
  auto x = keyset::WriteEncryptionPair(sink);
  if (!x) {
    return PrintError(x.error().error.Text());
  }
  auto pq = keyset::WritePQPair(sink);
  if (!pq) {
    return PrintError(pq.error().error.Text());
  }

  std::cout << console::Sprintf("Keys generated in: %s\n", folder)
            << console::Sprintf("  Signing:    %s\n", path(config::kSigningKey))
            << console::Sprintf("  Signing PK: %s (multibase: %s)\n", path(config::kSigningPublic), ed->public_multibase)
            << console::Sprintf("  Encrypt:    %s\n", path(config::kEncryptionKey))
            << console::Sprintf("  Encrypt PK: %s (multibase: %s)\n", path(config::kEncryptionPublic), x->public_multibase)
            << console::Sprintf("  PQ Sign:    %s\n", path(config::kPQKey))
            << console::Sprintf("  PQ Sign PK: %s (multibase: %s)\n", path(config::kPQPublic), pq->public_multibase)
            << std::flush;
  return 0;
}

}  // namespace quorvane::keytool
