// Arithmetic modulo q: Montgomery reduction, the NTT's roots of unity and the rounding functions
// (Power2Round, Decompose, UseHint) of FIPS 204 section 7.4. Everything that may see secret values is
// free of secret-dependent branches.
#pragma once

#include <cstdint>

#include "platform/mldsa44/params.h"

namespace quorvane::mldsa44::internal {

inline constexpr int32_t kZeta = 1753;  // a primitive 512th root of unity mod q

constexpr uint32_t InverseMod2To32(uint32_t odd) {
  uint32_t x = odd;  // right to 3 bits; each Newton step doubles that
  for (int i = 0; i < 5; ++i) {
    x *= 2 - odd * x;
  }
  return x;
}
inline constexpr int32_t kQInv = static_cast<int32_t>(InverseMod2To32(kQ));  // q^-1 mod 2^32
static_assert(static_cast<uint32_t>(kQInv) * static_cast<uint32_t>(kQ) == 1);

constexpr int64_t PowMod(int64_t base, int64_t exp) {
  int64_t result = 1;
  base %= kQ;
  while (exp > 0) {
    if ((exp & 1) != 0) {
      result = result * base % kQ;
    }
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

// Centered representative in (-q/2, q/2] of x mod q, x >= 0.
constexpr int32_t CenterConst(int64_t x) {
  int64_t r = x % kQ;
  return static_cast<int32_t>(r > kQ / 2 ? r - kQ : r);
}

constexpr int BitRev8(int m) {
  int r = 0;
  for (int i = 0; i < 8; ++i) {
    r |= ((m >> i) & 1) << (7 - i);
  }
  return r;
}

// kZetasMont.v[m] = zeta^BitRev8(m) * 2^32 mod q: the NTT's twiddles in Montgomery form. A plain
// array in a struct, so that reading it emits no library code into the AVX2 files.
struct ZetaTable {
  int32_t v[kN];
};
constexpr ZetaTable MakeZetasMont() {
  ZetaTable z{};
  for (int m = 0; m < kN; ++m) {
    z.v[m] = CenterConst(PowMod(kZeta, BitRev8(m)) * (int64_t{1} << 32) % kQ);
  }
  return z;
}
inline constexpr ZetaTable kZetasMont = MakeZetasMont();

// The inverse NTT ends with a multiply by 2^64 / 256 mod q through Montgomery reduction, which
// divides by 256 and cancels the 2^-32 that a Montgomery product leaves behind.
inline constexpr int32_t kInvNttScale =
    CenterConst(PowMod(2, 64) * PowMod(256, kQ - 2) % kQ);

// The last inverse layer multiplies the differences of its butterflies by -zeta_1, and then every value is
// scaled: one Montgomery product by this constant (the two factors' Montgomery product) does both.
constexpr int64_t Residue(int64_t x) { return (x % kQ + kQ) % kQ; }
inline constexpr int32_t kInvNttLastScaled = CenterConst(Residue(-kZetasMont.v[1]) * Residue(kInvNttScale) % kQ *
                                                         PowMod(PowMod(2, 32), kQ - 2) % kQ);

// MontgomeryReduce gives a * 2^-32 mod q in (-q, q) for |a| < 2^31 * q.
inline int32_t MontgomeryReduce(int64_t a) {
  auto t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) *
                                static_cast<uint32_t>(kQInv));
  return static_cast<int32_t>((a - int64_t{t} * kQ) >> 32);
}

// Reduce32 gives a value congruent to a in [-6283009, 6283008] for a <= 2^31 - 2^22 - 1.
inline int32_t Reduce32(int32_t a) {
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Freeze gives a mod q in [0, q) for |a| <= 2^31 - 2^22 - 1.
inline int32_t Freeze(int32_t a) {
  int32_t r = Reduce32(a);
  return r + ((r >> 31) & kQ);
}

// Center maps r in [0, q) to the representative in [-(q-1)/2, (q-1)/2].
inline int32_t Center(int32_t r) { return r - ((((kQ - 1) / 2 - r) >> 31) & kQ); }

// Abs of a small centered value, without a branch.
inline int32_t Abs(int32_t a) {
  int32_t m = a >> 31;
  return (a ^ m) - m;
}

// Power2Round (FIPS 204 algorithm 35) for r in [0, q): r = r1 * 2^13 + r0, r0 in (-2^12, 2^12].
inline void Power2Round(int32_t r, int32_t* r1, int32_t* r0) {
  int32_t hi = (r + (1 << (kD - 1)) - 1) >> kD;
  *r1 = hi;
  *r0 = r - hi * (1 << kD);
}

// Decompose (FIPS 204 algorithm 36) for r in [0, q): r = r1 * 2 gamma2 + r0 with r0 in
// (-gamma2, gamma2]; when r - r0 = q - 1 the standard folds r1 to 0 and takes r0 - 1.
inline void Decompose(int32_t r, int32_t* r1, int32_t* r0) {
  constexpr int32_t kAlpha = 2 * kGamma2;
  constexpr int32_t kTop = (kQ - 1) / kAlpha;  // 44: the one value of r1 folded back to 0
  // r0 in (-gamma2, gamma2] means r1 = ceil((r - gamma2) / alpha) = floor((r + gamma2 - 1) / alpha).
  int32_t hi = (r + kGamma2 - 1) / kAlpha;
  int32_t lo = r - hi * kAlpha;
  int32_t top = (kTop - 1 - hi) >> 31;  // all ones when hi == 44
  *r1 = hi & ~top;
  *r0 = lo + top;
}

inline int32_t HighBits(int32_t r) {
  int32_t r1;
  int32_t r0;
  Decompose(r, &r1, &r0);
  return r1;
}

inline int32_t LowBits(int32_t r) {
  int32_t r1;
  int32_t r0;
  Decompose(r, &r1, &r0);
  return r0;
}

// UseHint (FIPS 204 algorithm 40); it only sees public values.
inline int32_t UseHint(bool h, int32_t r) {
  constexpr int32_t kM = (kQ - 1) / (2 * kGamma2);
  int32_t r1;
  int32_t r0;
  Decompose(r, &r1, &r0);
  if (!h) {
    return r1;
  }
  if (r0 > 0) {
    return r1 + 1 == kM ? 0 : r1 + 1;
  }
  return r1 == 0 ? kM - 1 : r1 - 1;
}

}  // namespace quorvane::mldsa44::internal
