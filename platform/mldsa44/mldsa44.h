// ML-DSA-44 of FIPS 204 (August 2024), pure form: key generation from a 32-byte seed, hedged
// signing, verification, and the packed encodings of keys and signatures.
//
// The signed message is 0x00 || len(context) || context || message, with an empty context unless
// the caller gives one of at most 255 bytes. A verifier must use the signer's context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::mldsa44 {

inline constexpr size_t kPublicKeySize = 1312;
inline constexpr size_t kPrivateKeySize = 2560;
inline constexpr size_t kSignatureSize = 2420;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kMaxContextSize = 255;

struct KeyPair {
  std::array<uint8_t, kPublicKeySize> public_key;
  std::array<uint8_t, kPrivateKeySize> private_key;
};

// GenerateKey derives the key pair of a seed (ML-DSA.KeyGen_internal); the same seed gives the
// same keys.
KeyPair GenerateKey(std::span<const uint8_t, kSeedSize> seed);
// GenerateKey with a fresh random seed; fails only when the random generator does.
errors::Result<KeyPair> GenerateKey();

// Sign makes a hedged signature (fresh randomness mixed with the key) of the message. It fails for
// a private key of the wrong size or with out-of-range coefficients, and for a context over 255 bytes.
errors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> private_key, std::span<const uint8_t> message,
                                          std::span<const uint8_t> context = {});

// SignDeterministic is Sign with the randomness fixed to 32 zero bytes: the same inputs give the
// same signature. For known-answer tests only; real signatures use Sign.
errors::Result<std::vector<uint8_t>> SignDeterministic(std::span<const uint8_t> private_key,
                                                       std::span<const uint8_t> message,
                                                       std::span<const uint8_t> context = {});

// Verify tells whether the signature is valid for the message and context under the public key.
// Anything malformed (sizes, encodings, a context over 255 bytes) gives false.
bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature, std::span<const uint8_t> context = {});

// PublicKeyFromPrivate recomputes the public key that belongs to a private key. It fails for a key
// of the wrong size, with out-of-range coefficients, or whose parts do not fit together.
errors::Result<std::array<uint8_t, kPublicKeySize>> PublicKeyFromPrivate(std::span<const uint8_t> private_key);

}  // namespace quorvane::mldsa44
