// AES-256-GCM with a 12-byte nonce and a 16-byte tag, over OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/crypto/openssl.h"
#include "internal/crypto/secret.h"
#include "platform/errors/errors.h"

namespace quorvane::crypto {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AuthenticationFailed is the detail of an Open whose tag does not match: wrong key, or changed bytes.
struct AuthenticationFailed {};

class Aes256Gcm {
 public:
  // Create checks the key size and finds the cipher.
  static errors::Result<Aes256Gcm> Create(std::span<const std::uint8_t> key);

  // Seal gives the ciphertext followed by the tag.
  errors::Result<std::vector<std::uint8_t>> Seal(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad = {}) const;
  // Open checks the tag of ciphertext-and-tag and gives the plaintext.
  errors::Result<std::vector<std::uint8_t>> Open(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> aad = {}) const;

 private:
  Aes256Gcm(std::shared_ptr<const EVP_CIPHER> cipher, std::span<const std::uint8_t, kAes256KeySize> key)
      : cipher_(std::move(cipher)), key_(key) {}

  std::shared_ptr<const EVP_CIPHER> cipher_;
  SecretBytes<kAes256KeySize> key_;
};

}  // namespace quorvane::crypto
