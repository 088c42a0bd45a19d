// Key files: Ed25519 and X25519 keys as PEM (PKCS #8 "PRIVATE KEY", SubjectPublicKeyInfo "PUBLIC KEY",
// RFC 8410), ML-DSA-44 keys as their raw packed bytes.
//
// Every file is replaced whole through a temporary file and a rename, and ends with the mode of its kind
// whatever it had before: 0600 for private keys, 0644 for public keys. Readers take the first PEM block of
// the file, whatever text stands before it, and refuse a block of another type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "platform/errors/errors.h"

namespace quorvane::pemio {

inline constexpr mode_t kPrivateKeyMode = 0600;
inline constexpr mode_t kPublicKeyMode = 0644;

errors::Status SaveEd25519PrivateKey(const crypto::Ed25519PrivateKey& key, const std::filesystem::path& path);
errors::Result<crypto::Ed25519PrivateKey> LoadEd25519PrivateKey(const std::filesystem::path& path);
errors::Status SaveEd25519PublicKey(const crypto::Ed25519PublicKey& key, const std::filesystem::path& path);
errors::Result<crypto::Ed25519PublicKey> LoadEd25519PublicKey(const std::filesystem::path& path);

errors::Status SaveX25519PrivateKey(const crypto::X25519PrivateKey& key, const std::filesystem::path& path);
errors::Result<crypto::X25519PrivateKey> LoadX25519PrivateKey(const std::filesystem::path& path);
errors::Status SaveX25519PublicKey(const crypto::X25519PublicKey& key, const std::filesystem::path& path);
errors::Result<crypto::X25519PublicKey> LoadX25519PublicKey(const std::filesystem::path& path);

// ML-DSA-44 keys are written and read as they are; their length is not checked.
errors::Status SavePQPrivateKey(std::span<const std::uint8_t> key, const std::filesystem::path& path);
errors::Result<std::vector<std::uint8_t>> LoadPQPrivateKey(const std::filesystem::path& path);
errors::Status SavePQPublicKey(std::span<const std::uint8_t> key, const std::filesystem::path& path);
errors::Result<std::vector<std::uint8_t>> LoadPQPublicKey(const std::filesystem::path& path);

}  // namespace quorvane::pemio
