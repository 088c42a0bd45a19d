// Fresh key pairs for a profile, with the public half already in its multibase text, and short random ids.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "platform/errors/errors.h"
#include "platform/mldsa44/mldsa44.h"

namespace quorvane::keygen {

struct Ed25519KeyPair {
  crypto::Ed25519PrivateKey private_key;
  std::string public_multibase;  // "z6Mk..."
};

struct X25519KeyPair {
  crypto::X25519PrivateKey private_key;
  std::string public_multibase;  // "z6LS..."
};

struct MLDSA44KeyPair {
  std::vector<std::uint8_t> private_key;  // 2560 bytes, packed
  std::vector<std::uint8_t> public_key;   // 1312 bytes, packed
  std::string public_multibase;
};

// Each failure wraps the random source's: "Ed25519 key generation failed", "X25519 key generation failed",
// "ML-DSA-44 key generation failed".
errors::Result<Ed25519KeyPair> GenerateEd25519();
errors::Result<X25519KeyPair> GenerateX25519();
errors::Result<MLDSA44KeyPair> GenerateMLDSA44();

// GenerateShortID gives 4 random bytes as 8 lower-case hexadecimal digits.
std::string GenerateShortID();

}  // namespace quorvane::keygen
