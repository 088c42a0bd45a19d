// Fresh key pairs written into a key folder under the fixed names, as generate and rotate both make them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "internal/errors/errors.h"
#include "internal/keygen/keygen.h"

namespace quorvane::keytool {

// Which step of making a pair failed: the commands word some of them apart.
enum class KeyStep { kGenerate, kSavePrivate, kSavePublic };
struct KeyFailure {
  KeyStep step;
  errors::Error error;
};
template <class Pair>
using KeyResult = std::expected<Pair, KeyFailure>;

// Each generates a pair and saves the private key (0600), then the public one (0644), in `folder`:
// signing.pem and signing.pub (Ed25519), encryption.pem and encryption.pub (X25519), signing_pq.pem and
// signing_pq.pub (ML-DSA-44, raw). A failure midway leaves the file saved before it. `wrote`, when given, is
// told after each file.
KeyResult<keygen::Ed25519KeyPair> WriteSigningPair(const std::filesystem::path& folder,
                                                   const std::function<void()>& wrote = {});
KeyResult<keygen::X25519KeyPair> WriteEncryptionPair(const std::filesystem::path& folder,
                                                     const std::function<void()>& wrote = {});
KeyResult<keygen::MLDSA44KeyPair> WritePQPair(const std::filesystem::path& folder,
                                              const std::function<void()>& wrote = {});

}  // namespace quorvane::keytool
