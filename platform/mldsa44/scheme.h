// The internal functions of ML-DSA-44 (FIPS 204 algorithms 6, 7 and 8) over plain bytes. They
// depend on nothing but OpenSSL's cleanse; the public wrapper adds the message framing and errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/mldsa44/backend.h"
#include "platform/mldsa44/params.h"

namespace quorvane::mldsa44::internal {

// A message M' given as pieces to be hashed one after the other (no copy of the message).
using MessageParts = std::initializer_list<std::span<const uint8_t>>;

void KeyGenInternal(const Backend& backend, const uint8_t seed[kSeedBytes], uint8_t pk[kPublicKeyBytes],
                    uint8_t sk[kPrivateKeyBytes]);

enum class SignStatus {
  kOk,
  kBadPrivateKey,  // s1 or s2 out of range
  kNoCandidate,    // no candidate accepted within the attempt limit (probability far below 2^-200)
};

SignStatus SignInternal(const Backend& backend, const uint8_t sk[kPrivateKeyBytes], MessageParts message,
                  const uint8_t rnd[32], uint8_t sig[kSignatureBytes]);

bool VerifyInternal(const Backend& backend, const uint8_t pk[kPublicKeyBytes], MessageParts message,
                    const uint8_t sig[kSignatureBytes]);

// VerifyPure is ML-DSA.Verify (FIPS 204 algorithm 3): any size but 1312 and 2420 bytes, or a
// context over 255 bytes, gives false; else the message is framed as 0, |ctx|, ctx, M.
bool VerifyPure(const Backend& backend, std::span<const uint8_t> pk, std::span<const uint8_t> message,
                std::span<const uint8_t> sig, std::span<const uint8_t> context);

// PublicKeyFromPrivateInternal rebuilds t = A s1 + s2 and fails unless the key's t0 and tr match.
bool PublicKeyFromPrivateInternal(const Backend& backend, const uint8_t sk[kPrivateKeyBytes],
                                  uint8_t pk[kPublicKeyBytes]);

}  // namespace quorvane::mldsa44::internal
