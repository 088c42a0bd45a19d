// The self-signed certificate the local service answers with when an installer placed none.
#pragma once

#include <filesystem>

#include "platform/errors/errors.h"

namespace quorvane::servicefiles {

// MakeLocalhostCert makes a self-signed certificate for localhost (P-256, ten years, the names localhost,
// localhost.localdomain, 127.0.0.1 and ::1) and its key, and writes them whole: the certificate's folder
// made with mode 0700, the certificate 0644 (PEM), the key 0600 (one SEC 1 "EC PRIVATE KEY" block).
// Failures are wrapped with the step ("ecdsa keygen", "serial", "create cert", "marshal key", "mkdir cert
// dir", "write cert", "write key").
errors::Status MakeLocalhostCert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

}  // namespace quorvane::servicefiles
