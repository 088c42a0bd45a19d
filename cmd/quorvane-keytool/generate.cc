// The generate command: a loose key set in a folder of its own, touching neither config.json nor any document.
#include <iostream>

#include "cmd/quorvane-keytool/keytool.h"
#include "cmd/quorvane-keytool/profile_files.h"
#include "internal/config/files.h"
#include "internal/config/paths.h"
#include "internal/keygen/keygen.h"
#include "internal/pemio/keyfile.h"
#include "platform/text/format.h"

namespace quorvane::keytool {

int RunGenerate(const std::string& dir, const std::string& label) {
  const std::string folder = config::internal::JoinPath(dir, label);
  if (auto made = config::MkdirAll(folder, 0700); !made) {
    std::cerr << text::Sprintf("Error creating directory: %v\n", made.error()) << std::flush;
    return 1;
  }
  auto path = [&folder](const KeyFile& file) { return config::internal::JoinPath(folder, file.name); };

  auto ed = keygen::GenerateEd25519();
  if (!ed) {
    return PrintError(ed.error().Text());
  }
  if (auto s = pemio::SaveEd25519PrivateKey(ed->private_key, path(kSigningKey)); !s) {
    return PrintError(s.error().Text());
  }
  if (auto s = pemio::SaveEd25519PublicKey(ed->private_key.PublicKey(), path(kSigningPublic)); !s) {
    std::cerr << text::Sprintf("Error saving public key: %v\n", s.error()) << std::flush;
    return 1;
  }

  auto x = keygen::GenerateX25519();
  if (!x) {
    return PrintError(x.error().Text());
  }
  if (auto s = pemio::SaveX25519PrivateKey(x->private_key, path(kEncryptionKey)); !s) {
    return PrintError(s.error().Text());
  }
  if (auto s = pemio::SaveX25519PublicKey(x->private_key.PublicKey(), path(kEncryptionPublic)); !s) {
    return PrintError(s.error().Text());
  }

  auto pq = keygen::GenerateMLDSA44();
  if (!pq) {
    return PrintError(pq.error().Text());
  }
  if (auto s = pemio::SavePQPrivateKey(pq->private_key, path(kPQKey)); !s) {
    return PrintError(s.error().Text());
  }
  if (auto s = pemio::SavePQPublicKey(pq->public_key, path(kPQPublic)); !s) {
    return PrintError(s.error().Text());
  }

  std::cout << text::Sprintf("Keys generated in: %s\n", folder)
            << text::Sprintf("  Signing:    %s\n", path(kSigningKey))
            << text::Sprintf("  Signing PK: %s (multibase: %s)\n", path(kSigningPublic), ed->public_multibase)
            << text::Sprintf("  Encrypt:    %s\n", path(kEncryptionKey))
            << text::Sprintf("  Encrypt PK: %s (multibase: %s)\n", path(kEncryptionPublic), x->public_multibase)
            << text::Sprintf("  PQ Sign:    %s\n", path(kPQKey))
            << text::Sprintf("  PQ Sign PK: %s (multibase: %s)\n", path(kPQPublic), pq->public_multibase)
            << std::flush;
  return 0;
}

}  // namespace quorvane::keytool
