// X25519 (RFC 7748) over OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/crypto/openssl.h"
#include "internal/crypto/secret.h"
#include "platform/errors/errors.h"

namespace quorvane::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

struct X25519PublicKey {
  std::array<std::uint8_t, kX25519KeySize> bytes{};

  // FromPKey takes the raw key of an OpenSSL X25519 public (or private) key.
  static errors::Result<X25519PublicKey> FromPKey(const EVP_PKEY* pkey);
  errors::Result<PKey> ToPKey() const;

  friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;
};

// X25519PrivateKey is the 32-byte scalar with its public key beside it.
class X25519PrivateKey {
 public:
  static errors::Result<X25519PrivateKey> Generate();
  // FromBytes takes any 32 bytes as the scalar (the curve's clamping applies when it is used).
  static errors::Result<X25519PrivateKey> FromBytes(std::span<const std::uint8_t> scalar);
  static errors::Result<X25519PrivateKey> FromPKey(const EVP_PKEY* pkey);

  std::span<const std::uint8_t, kX25519KeySize> Bytes() const { return scalar_.span(); }
  const X25519PublicKey& PublicKey() const { return public_; }
  errors::Result<PKey> ToPKey() const;

  friend bool operator==(const X25519PrivateKey&, const X25519PrivateKey&) = default;

 private:
  X25519PrivateKey() = default;
  SecretBytes<kX25519KeySize> scalar_;
  X25519PublicKey public_;
};

using X25519SharedSecret = SecretBytes<kX25519KeySize>;

// X25519 gives the shared secret of a private and a peer's public key; an all-zero result (a peer key of
// small order) is refused.
errors::Result<X25519SharedSecret> X25519(const X25519PrivateKey& key, const X25519PublicKey& peer);

}  // namespace quorvane::crypto
