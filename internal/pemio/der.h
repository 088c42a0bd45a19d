// The DER containers of key files, over OpenSSL: PKCS #8 for private keys, SubjectPublicKeyInfo for public.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/crypto/openssl.h"
#include "platform/errors/errors.h"

namespace quorvane::pemio {

errors::Result<std::vector<std::uint8_t>> MarshalPKCS8PrivateKey(const EVP_PKEY* key);
errors::Result<std::vector<std::uint8_t>> MarshalPKIXPublicKey(const EVP_PKEY* key);

// The parsers refuse bytes after the structure.
errors::Result<crypto::PKey> ParsePKCS8PrivateKey(std::span<const std::uint8_t> der);
errors::Result<crypto::PKey> ParsePKIXPublicKey(std::span<const std::uint8_t> der);

// KeyTypeName names what a parsed key is, for messages: "X25519 private key", "RSA public key".
std::string KeyTypeName(const EVP_PKEY* key, bool is_private);

}  // namespace quorvane::pemio
