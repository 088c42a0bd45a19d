// Encryption of a byte string for the holder of an X25519 key.
//
// Layout of the result, nothing else stored: the ephemeral X25519 public key E (32 bytes), the AES-GCM nonce
// (12 bytes), then the AES-256-GCM ciphertext with its 16-byte tag. The content key is
// HKDF-SHA-256(X25519(ephemeral, recipient), salt E, info "Quorvane-X25519-AES256GCM-v1"), 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/crypto/x25519.h"
#include "platform/errors/errors.h"

namespace quorvane::crypto {

// The HKDF info that makes the content key.
inline constexpr std::string_view kEncryptionHkdfInfo = "Quorvane-X25519-AES256GCM-v1";

// The encrypted form is always this much longer than the plaintext.
inline constexpr std::size_t kEncryptionOverhead = 32 + 12 + 16;

// Encrypt seals the plaintext for the recipient under a fresh ephemeral key and nonce.
errors::Result<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> plaintext,
                                                  const X25519PublicKey& recipient);

// TooShort is what every opening of the encrypted form says of `size` bytes, fewer than kEncryptionOverhead:
// "encrypted data too short (N bytes). File may be corrupt or truncated".
errors::Error TooShort(std::uint64_t size);

// AuthenticationFailure is what every opening of the encrypted form says when the tag does not match:
// "decryption authentication failed" followed by the possible causes, with AuthenticationFailed as detail.
errors::Error AuthenticationFailure();

// Decrypt opens what Encrypt made. A wrong key and changed bytes are not told apart: both give
// AuthenticationFailure.
errors::Result<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> encrypted, const X25519PrivateKey& key);

}  // namespace quorvane::crypto
