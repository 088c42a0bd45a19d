// ML-DSA-44 parameters and the polynomial type shared by every part of the scheme.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::mldsa44::internal {

inline constexpr int kN = 256;
inline constexpr int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kTau = 39;
inline constexpr int32_t kGamma1 = 1 << 17;
inline constexpr int32_t kGamma2 = (kQ - 1) / 88;
inline constexpr int kK = 4;
inline constexpr int kL = 4;
inline constexpr int kEta = 2;
inline constexpr int32_t kBeta = kTau * kEta;
inline constexpr int kOmega = 80;

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kTrBytes = 64;
inline constexpr size_t kCTildeBytes = 32;  // lambda / 4
inline constexpr size_t kPolyT1Bytes = 320;  // 10 bits a coefficient
inline constexpr size_t kPolyT0Bytes = 416;  // 13 bits
inline constexpr size_t kPolyEtaBytes = 96;  // 3 bits
inline constexpr size_t kPolyZBytes = 576;   // 18 bits
inline constexpr size_t kPolyW1Bytes = 192;  // 6 bits

inline constexpr size_t kPublicKeyBytes = kSeedBytes + kK * kPolyT1Bytes;
inline constexpr size_t kPrivateKeyBytes =
    2 * kSeedBytes + kTrBytes + (kL + kK) * kPolyEtaBytes + kK * kPolyT0Bytes;
inline constexpr size_t kSignatureBytes = kCTildeBytes + kL * kPolyZBytes + kOmega + kK;
static_assert(kPublicKeyBytes == 1312 && kPrivateKeyBytes == 2560 && kSignatureBytes == 2420);

// Poly holds 256 coefficients; aligned so vector code can load it whole.
struct alignas(32) Poly {
  int32_t c[kN];
};

using PolyVecL = Poly[kL];
using PolyVecK = Poly[kK];

}  // namespace quorvane::mldsa44::internal
