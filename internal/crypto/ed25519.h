// Ed25519 (RFC 8032, pure, no context) over OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/crypto/openssl.h"
#include "internal/crypto/secret.h"
#include "platform/errors/errors.h"

namespace quorvane::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct Ed25519PublicKey {
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes{};

  // FromPKey takes the raw key of an OpenSSL Ed25519 public (or private) key.
  static errors::Result<Ed25519PublicKey> FromPKey(const EVP_PKEY* pkey);
  errors::Result<PKey> ToPKey() const;

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;
};

// Ed25519PrivateKey is held as callers and key files know it: the 32-byte seed followed by the 32-byte public
// key. Only keys whose halves belong together exist. The OpenSSL key that signs is made once, with the key,
// and shared by its copies: making it derives the public key again, which costs more than a signature.
class Ed25519PrivateKey {
 public:
  static errors::Result<Ed25519PrivateKey> Generate();
  static errors::Result<Ed25519PrivateKey> FromSeed(std::span<const std::uint8_t, kEd25519SeedSize> seed);
  // FromBytes takes the 64-byte form and refuses a public half that is not the seed's.
  static errors::Result<Ed25519PrivateKey> FromBytes(std::span<const std::uint8_t> bytes);
  static errors::Result<Ed25519PrivateKey> FromPKey(const EVP_PKEY* pkey);

  std::span<const std::uint8_t, kEd25519PrivateKeySize> Bytes() const { return bytes_.span(); }
  std::span<const std::uint8_t, kEd25519SeedSize> Seed() const { return Bytes().first<kEd25519SeedSize>(); }
  Ed25519PublicKey PublicKey() const;
  errors::Result<PKey> ToPKey() const;

  friend bool operator==(const Ed25519PrivateKey& a, const Ed25519PrivateKey& b) { return a.bytes_ == b.bytes_; }

 private:
  friend errors::Result<Ed25519Signature> SignEd25519(const Ed25519PrivateKey& key,
                                                      std::span<const std::uint8_t> message);
  Ed25519PrivateKey() = default;
  SecretBytes<kEd25519PrivateKeySize> bytes_;
  // Only read once made, so copies on several threads sign with it at once.
  std::shared_ptr<EVP_PKEY> pkey_;
};

errors::Result<Ed25519Signature> SignEd25519(const Ed25519PrivateKey& key, std::span<const std::uint8_t> message);

// VerifyEd25519Signature is true only for a valid signature; keys and signatures of the wrong size are false.
bool VerifyEd25519Signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature);

}  // namespace quorvane::crypto
