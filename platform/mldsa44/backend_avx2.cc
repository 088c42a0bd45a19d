// AVX2 forms of the transform-domain operations; compiled with -mavx2, called only after
// CpuHasAvx2(). They perform the same integer operations as the portable code, so their results
// are equal value for value (the forward transform's output order aside, see backend.h).
#include "platform/mldsa44/backend.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cstring>

#include "platform/mldsa44/arith.h"

namespace quorvane::mldsa44::internal {
namespace {

// Lane tables for the three last forward layers and three first inverse layers, which work on
// 8x8 blocks transposed so that butterfly partners sit in different registers. Block b of 64
// coefficients, register j, lane g holds coefficient 64b + 8g + j.
struct LaneZetas {
  alignas(32) int32_t fwd4[4][8];     // layer len 4, per block
  alignas(32) int32_t fwd2[4][2][8];  // layer len 2: registers 0,1 and 4,5
  alignas(32) int32_t fwd1[4][4][8];  // layer len 1: register pairs (0,1) (2,3) (4,5) (6,7)
  alignas(32) int32_t inv1[4][4][8];
  alignas(32) int32_t inv2[4][2][8];
  alignas(32) int32_t inv4[4][8];
};

constexpr int32_t QInvTimesConst(int32_t z) {
  return static_cast<int32_t>(static_cast<uint32_t>(z) * static_cast<uint32_t>(kQInv));
}

// Each twiddle of the transforms with its product by q^-1, and the inverse's negated ones, ready in memory (the
// lane tables below are laid out from them): a broadcast from memory is a load alone, while one from a value
// computed in a general register also takes the shuffle unit, which the butterflies keep busy.
struct ScalarZetas {
  int32_t fwd[256];
  int32_t fwd_q[256];
  int32_t inv[256];
  int32_t inv_q[256];
};
constexpr ScalarZetas MakeScalarZetas() {
  ScalarZetas t{};
  for (int i = 0; i < 256; ++i) {
    t.fwd[i] = kZetasMont.v[i];
    t.fwd_q[i] = QInvTimesConst(t.fwd[i]);
    t.inv[i] = -kZetasMont.v[i];
    t.inv_q[i] = QInvTimesConst(t.inv[i]);
  }
  return t;
}
constexpr ScalarZetas kScalarZetas = MakeScalarZetas();

// MakeLaneZetas lays out the twiddles `fwd` and the inverse's negated ones `inv` (or their products by q^-1,
// for MulMontPre) in the lane tables' order.
constexpr LaneZetas MakeLaneZetas(const int32_t (&fwd)[256], const int32_t (&inv)[256]) {
  LaneZetas t{};
  for (int b = 0; b < 4; ++b) {
    for (int g = 0; g < 8; ++g) {
      // Forward layer len uses zeta index (256 / (2 len)) + block, block = coefficient / (2 len).
      t.fwd4[b][g] = fwd[32 + 8 * b + g];
      // Inverse layer with B blocks gives block k the index 2B - 1 - k.
      t.inv4[b][g] = inv[63 - (8 * b + g)];
      for (int h = 0; h < 2; ++h) {
        t.fwd2[b][h][g] = fwd[64 + 16 * b + 2 * g + h];
        t.inv2[b][h][g] = inv[127 - (16 * b + 2 * g + h)];
      }
      for (int h = 0; h < 4; ++h) {
        t.fwd1[b][h][g] = fwd[128 + 32 * b + 4 * g + h];
        t.inv1[b][h][g] = inv[255 - (32 * b + 4 * g + h)];
      }
    }
  }
  return t;
}
constexpr LaneZetas kLaneZetas = MakeLaneZetas(kScalarZetas.fwd, kScalarZetas.inv);
constexpr LaneZetas kLaneZetasQInv = MakeLaneZetas(kScalarZetas.fwd_q, kScalarZetas.inv_q);

inline __m256i Load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// Reduce64 takes the 64-bit products of the even lanes (even) and odd lanes (odd, each in the
// low half of its 64-bit slot) and gives the eight Montgomery reductions as 32-bit lanes.
inline __m256i Reduce64(__m256i even, __m256i odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(kQInv);
  // t = low32(p * qinv); p - t * q has a zero low half and the result in its high half.
  __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(even, qinv), q);
  __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(odd, qinv), q);
  __m256i re = _mm256_srli_epi64(_mm256_sub_epi64(even, te), 32);
  __m256i ro = _mm256_sub_epi64(odd, to);
  return _mm256_blend_epi32(re, ro, 0xAA);
}

// MulMont gives a * z * 2^-32 lane by lane.
inline __m256i MulMont(__m256i a, __m256i z) {
  __m256i pe = _mm256_mul_epi32(a, z);
  __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(z, 32));
  return Reduce64(pe, po);
}

// Odd moves the odd lanes into the even ones (the odd ones keep theirs): a shuffle, which leaves the
// shift units free for the rest.
inline __m256i Odd(__m256i a) { return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a))); }

// MulMontPre is MulMont with zq = z * qinv mod 2^32 given: the low half of a * zq is the t Reduce64 finds from
// the product, so it need not wait for a * z. Every product is a 32 x 32 -> 64 bit one of the even lanes, which
// is one short instruction everywhere (a low 32-bit product of all eight lanes is two slow ones on some
// processors). z_odd and zq_odd are Odd(z) and Odd(zq) (z and zq themselves when their lanes are equal).
inline __m256i MulMontPre(__m256i a, __m256i z, __m256i z_odd, __m256i zq, __m256i zq_odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i a_odd = Odd(a);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(a_odd, z_odd);
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(a, zq), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(a_odd, zq_odd), q);
  const __m256i re = Odd(_mm256_sub_epi64(pe, te));
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(re, ro, 0xAA);
}
inline __m256i MulMontPre(__m256i a, __m256i z, __m256i zq) { return MulMontPre(a, z, Odd(z), zq, Odd(zq)); }
// MulMontPreB is MulMontPre for a z whose lanes are all equal.
inline __m256i MulMontPreB(__m256i a, __m256i z, __m256i zq) { return MulMontPre(a, z, z, zq, zq); }

inline __m256i QInvTimes(int32_t z) { return _mm256_set1_epi32(QInvTimesConst(z)); }

// A twiddle broadcast to every lane, with its product by q^-1.
struct Twiddle {
  __m256i z;
  __m256i zq;
};
inline Twiddle Forward(int i) {
  return {_mm256_set1_epi32(kScalarZetas.fwd[i]), _mm256_set1_epi32(kScalarZetas.fwd_q[i])};
}
inline Twiddle Inverse(int i) {
  return {_mm256_set1_epi32(kScalarZetas.inv[i]), _mm256_set1_epi32(kScalarZetas.inv_q[i])};
}

// Cooley-Tukey butterfly of the forward transform.
inline void Ct(__m256i& a, __m256i& b, __m256i t) {
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

// Gentleman-Sande butterfly of the inverse: a + b, (a - b) * z.
inline void GsPre(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = MulMontPre(_mm256_sub_epi32(t, b), z, zq);
}

inline void GsPreB(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = MulMontPreB(_mm256_sub_epi32(t, b), z, zq);
}

inline void Transpose8x8(__m256i r[8]) {
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i s0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i s1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i s2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i s3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i s4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i s5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i s6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i s7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(s0, s4, 0x20);
  r[1] = _mm256_permute2x128_si256(s1, s5, 0x20);
  r[2] = _mm256_permute2x128_si256(s2, s6, 0x20);
  r[3] = _mm256_permute2x128_si256(s3, s7, 0x20);
  r[4] = _mm256_permute2x128_si256(s0, s4, 0x31);
  r[5] = _mm256_permute2x128_si256(s1, s5, 0x31);
  r[6] = _mm256_permute2x128_si256(s2, s6, 0x31);
  r[7] = _mm256_permute2x128_si256(s3, s7, 0x31);
}

// Two forward layers at once (len and len / 2) over the block of 2 * len coefficients at `a`
// whose zeta index is m_first (its halves take 2 m_first and 2 m_first + 1); len >= 16.
inline void ForwardLayersPair(int32_t* a, int len, int m_first) {
  const auto [z0, q0] = Forward(m_first);
  const auto [z1, q1] = Forward(2 * m_first);
  const auto [z2, q2] = Forward(2 * m_first + 1);
  const int half = len / 2;
  for (int j = 0; j < half; j += 8) {
    __m256i x0 = Load(a + j);
    __m256i x1 = Load(a + j + half);
    __m256i x2 = Load(a + j + len);
    __m256i x3 = Load(a + j + len + half);
    Ct(x0, x2, MulMontPreB(x2, z0, q0));
    Ct(x1, x3, MulMontPreB(x3, z0, q0));
    Ct(x0, x1, MulMontPreB(x1, z1, q1));
    Ct(x2, x3, MulMontPreB(x3, z2, q2));
    Store(a + j, x0);
    Store(a + j + half, x1);
    Store(a + j + len, x2);
    Store(a + j + len + half, x3);
  }
}

// Coefficient-wise steps, the vector forms of Freeze, Center and Decompose in arith.h.
inline __m256i FreezeV(__m256i a) {
  const __m256i q = _mm256_set1_epi32(kQ);
  __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  __m256i r = _mm256_sub_epi32(a, _mm256_mullo_epi32(t, q));
  return _mm256_add_epi32(r, _mm256_and_si256(_mm256_srai_epi32(r, 31), q));
}

inline __m256i CenterV(__m256i r) {
  const __m256i q = _mm256_set1_epi32(kQ);
  __m256i over = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32((kQ - 1) / 2), r), 31);
  return _mm256_sub_epi32(r, _mm256_and_si256(over, q));
}

// r1 = floor((r + gamma2 - 1) / 190464) = floor(floor(n / 2^11) / 93), and n / 93 is
// (n * 11276) >> 20 for n < 11397; then the fold of r1 = 44 as in Decompose. For r in [0, q), n < 2^12 and
// r1 * 93 < 2^16, so both products are 16-bit ones of each lane's low half (its high half is zero and stays
// so): one short instruction each, where a 32-bit low product is two slow ones on some processors.
inline void DecomposeV(__m256i r, __m256i* r1, __m256i* r0) {
  constexpr int32_t kAlpha = 2 * kGamma2;
  static_assert(kAlpha == 93 << 11, "the division below is by 93 * 2^11");
  constexpr int32_t kTop = (kQ - 1) / kAlpha;
  static_assert(((kQ + kGamma2) >> 11) * 11276 < (1 << 28) && kTop * 93 < (1 << 16), "16-bit products");
  __m256i n = _mm256_srli_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(kGamma2 - 1)), 11);
  __m256i hi = _mm256_srli_epi32(_mm256_mulhi_epu16(n, _mm256_set1_epi32(11276)), 4);
  __m256i lo = _mm256_sub_epi32(r, _mm256_slli_epi32(_mm256_mullo_epi16(hi, _mm256_set1_epi32(93)), 11));
  __m256i top = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32(kTop - 1), hi), 31);
  *r1 = _mm256_andnot_si256(top, hi);
  *r0 = _mm256_add_epi32(lo, top);
}

// AtLeast gives all ones in the lanes where |v| >= bound.
inline __m256i AtLeast(__m256i v, int32_t bound) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(v), _mm256_set1_epi32(bound - 1));
}

// Two inverse layers at once over the block of 4 * len coefficients at `a`, the k-th such block:
// layer len (its blocks 2k and 2k + 1) then layer 2 len (its block k); with `scale` (layer 2 len is the last),
// the final multiply of the inverse transform is folded into that layer. Layer len has B = 128 / len blocks,
// block i taking the index 2B - 1 - i.
inline void InverseLayersPair(int32_t* a, int len, int k, bool scale) {
  const int blocks = 128 / len;
  const auto [z0, q0] = Inverse(2 * blocks - 1 - 2 * k);
  const auto [z1, q1] = Inverse(2 * blocks - 2 - 2 * k);
  const auto [z2, q2] = Inverse(blocks - 1 - k);
  const __m256i f = _mm256_set1_epi32(kInvNttScale);
  const __m256i fq = QInvTimes(kInvNttScale);
  const __m256i zf = _mm256_set1_epi32(kInvNttLastScaled);
  const __m256i zfq = QInvTimes(kInvNttLastScaled);
  for (int j = 0; j < len; j += 8) {
    __m256i x0 = Load(a + j);
    __m256i x1 = Load(a + j + len);
    __m256i x2 = Load(a + j + 2 * len);
    __m256i x3 = Load(a + j + 3 * len);
    GsPreB(x0, x1, z0, q0);
    GsPreB(x2, x3, z1, q1);
    if (scale) {
      // The last layer with the scaling folded in: sums times f, differences times zeta * f at once.
      const __m256i d0 = _mm256_sub_epi32(x0, x2);
      const __m256i d1 = _mm256_sub_epi32(x1, x3);
      x0 = MulMontPreB(_mm256_add_epi32(x0, x2), f, fq);
      x1 = MulMontPreB(_mm256_add_epi32(x1, x3), f, fq);
      x2 = MulMontPreB(d0, zf, zfq);
      x3 = MulMontPreB(d1, zf, zfq);
    } else {
      GsPreB(x0, x2, z2, q2);
      GsPreB(x1, x3, z2, q2);
    }
    Store(a + j, x0);
    Store(a + j + len, x1);
    Store(a + j + 2 * len, x2);
    Store(a + j + 3 * len, x3);
  }
}

// kCompress.idx[m] lists the set bits of m in increasing order: the lanes a mask keeps.
struct CompressTable {
  uint8_t idx[256][8];
};
constexpr CompressTable MakeCompressTable() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((m >> bit & 1) != 0) {
        t.idx[m][n++] = static_cast<uint8_t>(bit);
      }
    }
  }
  return t;
}
constexpr CompressTable kCompress = MakeCompressTable();

}  // namespace

// The loops over a block's eight registers are unrolled (GCC unroll), here and in ToTransformOrderAvx2: left
// rolled, the compiler keeps the block in memory and each layer goes through the stack, which made both
// transforms take half as long again.
void NttAvx2(Poly& p) {
  int32_t* a = p.c;
  // Layers 128 and 64 together; block k of layer len has zeta index 128/len + k.
  ForwardLayersPair(a, 128, 1);
  // Then, one 64-coefficient block at a time in registers: layers 32, 16 and 8, then the transposed
  // layers 4, 2 and 1.
  for (int b = 0; b < 4; ++b) {
    int32_t* blk = a + 64 * b;
    __m256i r[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      r[i] = Load(blk + 8 * i);
    }
    {
      const auto [z, q] = Forward(4 + b);
      #pragma GCC unroll 8
      for (int i = 0; i < 4; ++i) {
        Ct(r[i], r[i + 4], MulMontPreB(r[i + 4], z, q));
      }
    }
    #pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      const auto [z, q] = Forward(8 + 2 * b + h);
      Ct(r[4 * h], r[4 * h + 2], MulMontPreB(r[4 * h + 2], z, q));
      Ct(r[4 * h + 1], r[4 * h + 3], MulMontPreB(r[4 * h + 3], z, q));
    }
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
      const auto [z, q] = Forward(16 + 4 * b + i);
      Ct(r[2 * i], r[2 * i + 1], MulMontPreB(r[2 * i + 1], z, q));
    }
    Transpose8x8(r);
    const __m256i z4 = Load(kLaneZetas.fwd4[b]);
    const __m256i q4 = Load(kLaneZetasQInv.fwd4[b]);
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
      Ct(r[j], r[j + 4], MulMontPre(r[j + 4], z4, q4));
    }
    #pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      const __m256i z2 = Load(kLaneZetas.fwd2[b][h]);
      const __m256i q2 = Load(kLaneZetasQInv.fwd2[b][h]);
      Ct(r[4 * h], r[4 * h + 2], MulMontPre(r[4 * h + 2], z2, q2));
      Ct(r[4 * h + 1], r[4 * h + 3], MulMontPre(r[4 * h + 3], z2, q2));
    }
    #pragma GCC unroll 8
    for (int h = 0; h < 4; ++h) {
      const __m256i z1 = Load(kLaneZetas.fwd1[b][h]);
      const __m256i q1 = Load(kLaneZetasQInv.fwd1[b][h]);
      Ct(r[2 * h], r[2 * h + 1], MulMontPre(r[2 * h + 1], z1, q1));
    }
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      Store(blk + 8 * i, r[i]);
    }
  }
}

void InvNttAvx2(Poly& p) {
  int32_t* a = p.c;
  // Transposed layers 1, 2 and 4, back to the natural order, then layer 8; block by block.
  for (int b = 0; b < 4; ++b) {
    int32_t* blk = a + 64 * b;
    __m256i r[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      r[i] = Load(blk + 8 * i);
    }
    #pragma GCC unroll 8
    for (int h = 0; h < 4; ++h) {
      GsPre(r[2 * h], r[2 * h + 1], Load(kLaneZetas.inv1[b][h]), Load(kLaneZetasQInv.inv1[b][h]));
    }
    #pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      const __m256i z2 = Load(kLaneZetas.inv2[b][h]);
      const __m256i q2 = Load(kLaneZetasQInv.inv2[b][h]);
      GsPre(r[4 * h], r[4 * h + 2], z2, q2);
      GsPre(r[4 * h + 1], r[4 * h + 3], z2, q2);
    }
    const __m256i z4 = Load(kLaneZetas.inv4[b]);
    const __m256i q4 = Load(kLaneZetasQInv.inv4[b]);
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
      GsPre(r[j], r[j + 4], z4, q4);
    }
    Transpose8x8(r);
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
      // Layer 8 has 16 blocks; block k = 4b + i takes index 31 - k.
      const auto [z, q] = Inverse(31 - (4 * b + i));
      GsPreB(r[2 * i], r[2 * i + 1], z, q);
    }
    // Layer 16 (8 blocks, block k taking index 15 - k) and layer 32 (4 blocks, index 7 - k), still in
    // registers.
    #pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      const auto [z, q] = Inverse(15 - (2 * b + h));
      GsPreB(r[4 * h], r[4 * h + 2], z, q);
      GsPreB(r[4 * h + 1], r[4 * h + 3], z, q);
    }
    {
      const auto [z, q] = Inverse(7 - b);
      #pragma GCC unroll 8
      for (int i = 0; i < 4; ++i) {
        GsPreB(r[i], r[i + 4], z, q);
      }
    }
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      Store(blk + 8 * i, r[i]);
    }
  }
  // Layers 64 and 128 with the final scaling, together.
  InverseLayersPair(a, 64, 0, true);
}

void PointwiseAvx2(Poly& out, const Poly& a, const Poly& b) {
  for (int j = 0; j < kN; j += 8) {
    __m256i x = Load(a.c + j);
    __m256i y = Load(b.c + j);
    Store(out.c + j, MulMont(x, y));
  }
}

void DotAvx2(Poly& out, const Poly* a, const Poly* b, int n) {
  for (int j = 0; j < kN; j += 8) {
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (int i = 0; i < n; ++i) {
      __m256i x = Load(a[i].c + j);
      __m256i y = Load(b[i].c + j);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    Store(out.c + j, Reduce64(even, odd));
  }
}

void FreezeHighBitsAvx2(Poly& w, Poly& w1) {
  for (int j = 0; j < kN; j += 8) {
    __m256i r = FreezeV(Load(w.c + j));
    __m256i r1;
    __m256i r0;
    DecomposeV(r, &r1, &r0);
    Store(w.c + j, r);
    Store(w1.c + j, r1);
  }
}

bool AddCenteredAvx2(Poly& z, const Poly& y, const Poly& p, int32_t bound) {
  __m256i worst = _mm256_setzero_si256();
  for (int j = 0; j < kN; j += 8) {
    __m256i v = _mm256_add_epi32(Load(y.c + j), CenterV(FreezeV(Load(p.c + j))));
    Store(z.c + j, v);
    worst = _mm256_or_si256(worst, AtLeast(v, bound));
  }
  return _mm256_testz_si256(worst, worst) == 0;
}

bool SubLowBitsAvx2(Poly& r, const Poly& w, const Poly& p, int32_t bound) {
  __m256i worst = _mm256_setzero_si256();
  for (int j = 0; j < kN; j += 8) {
    __m256i v = FreezeV(_mm256_sub_epi32(Load(w.c + j), CenterV(FreezeV(Load(p.c + j)))));
    Store(r.c + j, v);
    __m256i r1;
    __m256i r0;
    DecomposeV(v, &r1, &r0);
    worst = _mm256_or_si256(worst, AtLeast(r0, bound));
  }
  return _mm256_testz_si256(worst, worst) == 0;
}

void UseHintsAvx2(Poly& w1, const Poly& w, const Poly& h) {
  constexpr int32_t kM = (kQ - 1) / (2 * kGamma2);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i m = _mm256_set1_epi32(kM);
  for (int j = 0; j < kN; j += 8) {
    __m256i r1;
    __m256i r0;
    DecomposeV(FreezeV(Load(w.c + j)), &r1, &r0);
    // With a hint, step r1 up when r0 > 0 and down otherwise, modulo m.
    __m256i up = _mm256_cmpgt_epi32(r0, zero);
    __m256i step = _mm256_sub_epi32(_mm256_and_si256(up, _mm256_set1_epi32(2)), _mm256_set1_epi32(1));
    __m256i hinted = _mm256_cmpgt_epi32(Load(h.c + j), zero);
    __m256i v = _mm256_add_epi32(r1, _mm256_and_si256(step, hinted));
    v = _mm256_add_epi32(v, _mm256_and_si256(_mm256_cmpgt_epi32(zero, v), m));
    v = _mm256_sub_epi32(v, _mm256_and_si256(_mm256_cmpeq_epi32(v, m), m));
    Store(w1.c + j, v);
  }
}

int MakeHintsAvx2(Poly& h, const Poly& r, const Poly& ct0) {
  __m256i worst = _mm256_setzero_si256();
  __m256i count = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  for (int j = 0; j < kN; j += 8) {
    const __m256i p = CenterV(FreezeV(Load(ct0.c + j)));
    worst = _mm256_or_si256(worst, AtLeast(p, kGamma2));
    const __m256i rv = Load(r.c + j);
    __m256i hi_r;
    __m256i lo_r;
    DecomposeV(rv, &hi_r, &lo_r);
    __m256i hi_sum;
    __m256i lo_sum;
    DecomposeV(FreezeV(_mm256_add_epi32(rv, p)), &hi_sum, &lo_sum);
    const __m256i hint = _mm256_andnot_si256(_mm256_cmpeq_epi32(hi_r, hi_sum), one);
    Store(h.c + j, hint);
    count = _mm256_add_epi32(count, hint);
  }
  if (_mm256_testz_si256(worst, worst) == 0) {
    return -1;
  }
  alignas(32) int32_t lanes[8];
  Store(lanes, count);
  int total = 0;
  for (int32_t n : lanes) {
    total += n;
  }
  return total;
}

int RejUniformAvx2(int32_t* out, int ctr, const uint8_t* buf, size_t len) {
  // Eight candidates from 24 bytes: the low half takes bytes 0..11, the high half bytes 12..23 (two loads
  // into one register, which costs less than moving bytes across its halves), each widened to 32 bits.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                          5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  for (size_t pos = 0; pos + 24 <= len && ctr < kN; pos += 24) {
    __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(buf + pos + 12),
                                    reinterpret_cast<const __m128i*>(buf + pos));
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low23);
    const auto keep = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i order =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.idx[keep])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v, order));
    ctr += _mm_popcnt_u32(keep);
  }
  return ctr < kN ? ctr : kN;
}

int RejEtaAvx2(int32_t* out, int ctr, const uint8_t* buf, size_t len) {
  // Eight half-bytes from 4 bytes, one a lane; the value comes from a byte shuffle (4 - b mod 5 in the low
  // byte, zeros above), so the secret half-byte picks no address.
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i low4 = _mm256_set1_epi32(0x0F);
  const __m256i zero_above = _mm256_set1_epi32(static_cast<int32_t>(0x80808000));
  const __m256i table = _mm256_setr_epi8(4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 0, 4, 3, 2, 1, 0, 4, 3, 2,
                                         1, 0, 4, 3, 2, 1, 0, 0);
  const __m256i two = _mm256_set1_epi32(2);
  const __m256i fifteen = _mm256_set1_epi32(15);
  for (size_t pos = 0; pos + 4 <= len && ctr < kN; pos += 4) {
    uint32_t word;
    std::memcpy(&word, buf + pos, 4);
    const __m256i b = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int32_t>(word)), shifts), low4);
    const __m256i v = _mm256_sub_epi32(_mm256_shuffle_epi8(table, _mm256_or_si256(b, zero_above)), two);
    const auto keep = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(fifteen, b))));
    const __m256i order =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.idx[keep])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v, order));
    ctr += _mm_popcnt_u32(keep);
  }
  return ctr < kN ? ctr : kN;
}

void UnpackMaskAvx2(Poly& y, const uint8_t* buf) {
  // Eight values from 18 bytes: the first four from bytes 0..8 in the low half, the next four from
  // bytes 9..17 in the high half; each lane takes the three bytes its value starts in, then its shift.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1, 0, 1, 2, -1, 2, 3, 4,
                                          -1, 4, 5, 6, -1, 6, 7, 8, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i low18 = _mm256_set1_epi32(0x3FFFF);
  const __m256i gamma1 = _mm256_set1_epi32(kGamma1);
  for (int i = 0; i < kN; i += 8, buf += 18) {
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(buf + 9),
                                          reinterpret_cast<const __m128i*>(buf));
    const __m256i b = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, spread), shifts), low18);
    Store(y.c + i, _mm256_sub_epi32(gamma1, b));
  }
}

void ToTransformOrderAvx2(Poly& out, const int32_t* natural) {
  for (int b = 0; b < 4; ++b) {
    __m256i r[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(natural + 64 * b + 8 * i));
    }
    Transpose8x8(r);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      Store(out.c + 64 * b + 8 * i, r[i]);
    }
  }
}

// Eight coefficients of 18 bits fill 18 bytes, four in each half of the register: value k of a half, shifted
// left by 2k, starts at byte 2k of the half's nine, and its low byte shares that byte with the top of value
// k - 1, so two byte shuffles (the bytes each value has alone, and the shared ones) joined by an or give them.
void PackZAvx2(const Poly& z, uint8_t* out) {
  const __m256i gamma1 = _mm256_set1_epi32(kGamma1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i own = _mm256_setr_epi8(0, 1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 5, 6,
                                       9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1);
  const __m256i shared = _mm256_setr_epi8(-1, -1, 4, -1, 8, -1, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          4, -1, 8, -1, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (int j = 0; j < kN; j += 8, out += 18) {
    const __m256i v = _mm256_sllv_epi32(_mm256_sub_epi32(gamma1, Load(z.c + j)), shifts);
    const __m256i packed = _mm256_or_si256(_mm256_shuffle_epi8(v, own), _mm256_shuffle_epi8(v, shared));
    const __m128i lo = _mm256_castsi256_si128(packed);
    const __m128i hi = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lo);
    out[8] = static_cast<uint8_t>(_mm_extract_epi8(lo, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 9), hi);
    out[17] = static_cast<uint8_t>(_mm_extract_epi8(hi, 8));
  }
}

// 32 coefficients of 6 bits fill 24 bytes: narrowed to bytes (in order again after the packs, which work
// within halves), joined two by two into 12 bits and those into 24, whose three low bytes are kept.
void PackW1Avx2(const Poly& w1, uint8_t* out) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i pair = _mm256_set1_epi16(0x4001);        // b0 + 64 b1
  const __m256i quad = _mm256_set1_epi32(0x10000001);    // p0 + 4096 p1
  const __m256i three = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                         8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (int j = 0; j < kN; j += 32, out += 24) {
    const __m256i ab = _mm256_packus_epi32(Load(w1.c + j), Load(w1.c + j + 8));
    const __m256i cd = _mm256_packus_epi32(Load(w1.c + j + 16), Load(w1.c + j + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    const __m256i packed =
        _mm256_shuffle_epi8(_mm256_madd_epi16(_mm256_maddubs_epi16(bytes, pair), quad), three);
    const __m128i lo = _mm256_castsi256_si128(packed);
    const __m128i hi = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lo);
    const auto lo_tail = static_cast<uint32_t>(_mm_extract_epi32(lo, 2));
    std::memcpy(out + 8, &lo_tail, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), hi);
    const auto hi_tail = static_cast<uint32_t>(_mm_extract_epi32(hi, 2));
    std::memcpy(out + 20, &hi_tail, 4);
  }
}

// Eight coefficients of 3 bits fill three bytes: lane k takes bits 3k..3k+2 of the group.
void PackEtaAvx2(const Poly& s, uint8_t* out) {
  const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256i eta = _mm256_set1_epi32(kEta);
  for (int i = 0; i < kN; i += 8, out += 3) {
    __m256i v = _mm256_sllv_epi32(_mm256_sub_epi32(eta, Load(s.c + i)), shifts);
    v = _mm256_or_si256(v, _mm256_srli_epi64(v, 32));
    v = _mm256_or_si256(v, _mm256_shuffle_epi32(v, 0x4E));
    const auto bits = static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1))));
    out[0] = static_cast<uint8_t>(bits);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits >> 16);
  }
}

bool UnpackEtaAvx2(const uint8_t* in, Poly& s) {
  const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256i seven = _mm256_set1_epi32(7);
  const __m256i eta = _mm256_set1_epi32(kEta);
  const __m256i top = _mm256_set1_epi32(2 * kEta);
  __m256i bad = _mm256_setzero_si256();
  for (int i = 0; i < kN; i += 8, in += 3) {
    const auto bits = static_cast<int32_t>(in[0] | in[1] << 8 | in[2] << 16);
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(bits), shifts), seven);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(v, top));
    Store(s.c + i, _mm256_sub_epi32(eta, v));
  }
  return _mm256_testz_si256(bad, bad) != 0;
}

// Eight coefficients of 13 bits fill 13 bytes: pairs of lanes are joined in 64-bit lanes (26 bits), the two
// pairs of each half into its low word (52 bits), and the halves' words into the group's 104 bits.
void PackT0Avx2(const Poly& t0, uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(1 << (kD - 1));
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  for (int i = 0; i < kN; i += 8, out += 13) {
    const __m256i v = _mm256_sub_epi32(half, Load(t0.c + i));
    const __m256i pairs = _mm256_or_si256(_mm256_and_si256(v, low32), _mm256_slli_epi64(_mm256_srli_epi64(v, 32), 13));
    const __m256i quads = _mm256_or_si256(pairs, _mm256_slli_epi64(_mm256_srli_si256(pairs, 8), 26));
    const auto lo = static_cast<uint64_t>(_mm256_extract_epi64(quads, 0));
    const auto hi = static_cast<uint64_t>(_mm256_extract_epi64(quads, 2));
    const uint64_t w0 = lo | hi << 52;
    const uint64_t w1 = hi >> 12;
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &w1, 5);
  }
}

void UnpackT0Avx2(const uint8_t* in, Poly& t0) {
  // Lane k takes the three bytes from bit 13k on (byte 13k / 8) and shifts out the 13k % 8 bits below it.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 3, 4, 5, -1, 4, 5, 6, -1, 6, 7, 8, -1, 8, 9, 10,
                                          -1, 9, 10, 11, -1, 11, 12, 13, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 5, 2, 7, 4, 1, 6, 3);
  const __m256i mask = _mm256_set1_epi32((1 << kD) - 1);
  const __m256i half = _mm256_set1_epi32(1 << (kD - 1));
  for (int i = 0; i < kN; i += 8, in += 13) {
    // Sixteen bytes are loaded for the group's thirteen; a polynomial's last group (the key may end there) is
    // copied first.
    alignas(16) uint8_t last[16] = {};
    const uint8_t* from = in;
    if (i + 8 == kN) {
      std::memcpy(last, in, 13);
      from = last;
    }
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, spread), shifts), mask);
    Store(t0.c + i, _mm256_sub_epi32(half, v));
  }
}

}  // namespace quorvane::mldsa44::internal

#else  // not x86-64: never selected, see CpuHasAvx2

namespace quorvane::mldsa44::internal {
void NttAvx2(Poly&) {}
void InvNttAvx2(Poly&) {}
void PointwiseAvx2(Poly&, const Poly&, const Poly&) {}
void DotAvx2(Poly&, const Poly*, const Poly*, int) {}
void FreezeHighBitsAvx2(Poly&, Poly&) {}
bool AddCenteredAvx2(Poly&, const Poly&, const Poly&, int32_t) { return true; }
bool SubLowBitsAvx2(Poly&, const Poly&, const Poly&, int32_t) { return true; }
void UseHintsAvx2(Poly&, const Poly&, const Poly&) {}
int MakeHintsAvx2(Poly&, const Poly&, const Poly&) { return -1; }
int RejUniformAvx2(int32_t*, int ctr, const uint8_t*, size_t) { return ctr; }
int RejEtaAvx2(int32_t*, int ctr, const uint8_t*, size_t) { return ctr; }
void UnpackMaskAvx2(Poly&, const uint8_t*) {}
void ToTransformOrderAvx2(Poly&, const int32_t*) {}
void PackEtaAvx2(const Poly&, uint8_t*) {}
bool UnpackEtaAvx2(const uint8_t*, Poly&) { return false; }
void PackT0Avx2(const Poly&, uint8_t*) {}
void UnpackT0Avx2(const uint8_t*, Poly&) {}
void PackW1Avx2(const Poly&, uint8_t*) {}
void PackZAvx2(const Poly&, uint8_t*) {}
}  // namespace quorvane::mldsa44::internal

#endif
