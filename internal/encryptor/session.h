// The sealing of an encrypted file as a stream: E (32 bytes) || nonce (12) || AES-256-GCM ciphertext || tag
// (16), the content key HKDF-SHA-256(X25519 shared secret, salt E, info "Quorvane-X25519-AES256GCM-v1").
// GCM is a stream cipher, so feeding the payload in pieces gives exactly the bytes crypto::Encrypt gives
// for the whole payload under the same ephemeral key and nonce; memory stays flat whatever the size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/crypto/aes_gcm.h"
#include "internal/crypto/encrypt.h"
#include "internal/crypto/openssl.h"
#include "internal/crypto/x25519.h"
#include "platform/errors/errors.h"

namespace quorvane::encryptor {

inline constexpr std::string_view kHkdfInfo = crypto::kEncryptionHkdfInfo;
inline constexpr std::size_t kHeaderSize = crypto::kX25519KeySize + crypto::kGcmNonceSize;  // 44
inline constexpr std::size_t kTagSize = crypto::kGcmTagSize;
inline constexpr std::size_t kMinSealedSize = kHeaderSize + kTagSize;  // 60: an empty payload

using Nonce = std::array<std::uint8_t, crypto::kGcmNonceSize>;
using Tag = std::array<std::uint8_t, kTagSize>;

// SessionKey is what one file is sealed under: the ephemeral public key E written first, the X25519 secret
// it shares with the recipient, and the nonce.
struct SessionKey {
  crypto::X25519PublicKey ephemeral;
  crypto::X25519SharedSecret shared;
  Nonce nonce{};

  // Header is E || nonce, the first 44 bytes of the file.
  std::array<std::uint8_t, kHeaderSize> Header() const;
};

// NewSessionKey draws a fresh ephemeral key and nonce for the recipient. Failures as crypto::Encrypt's:
// "failed to generate ephemeral key", "ECDH key exchange failed", "nonce generation failed".
errors::Result<SessionKey> NewSessionKey(const crypto::X25519PublicKey& recipient);

// SessionKeyFromHeader is the recipient's side: E and the nonce from the header, the secret from `key`.
// Failures: "failed to parse ephemeral public key", "ECDH key exchange failed".
errors::Result<SessionKey> SessionKeyFromHeader(std::span<const std::uint8_t, kHeaderSize> header,
                                                const crypto::X25519PrivateKey& key);

// GcmStream seals or opens one payload in pieces.
class GcmStream {
 public:
  enum class Mode { kSeal, kOpen };

  // Create derives the content key. Failures: "HKDF derivation failed", "AES cipher creation failed",
  // "GCM creation failed".
  static errors::Result<GcmStream> Create(const SessionKey& key, Mode mode);

  // Update turns `in` into as many bytes at `out` (which may be `in` itself); pieces up to 1 GiB.
  errors::Status Update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // FinishSeal gives the tag that follows the ciphertext.
  errors::Result<Tag> FinishSeal();
  // FinishOpen checks the tag; a mismatch fails with crypto::AuthenticationFailed as detail.
  errors::Status FinishOpen(const Tag& tag);

 private:
  explicit GcmStream(crypto::CipherCtx ctx) : ctx_(std::move(ctx)) {}
  crypto::CipherCtx ctx_;
};

}  // namespace quorvane::encryptor
