/*
 * Stretches short seeds into the polynomials of the scheme. ExpandARow, ExpandS and ExpandMask
 * each run four SHAKE streams in step, one per polynomial, told apart by a 16-bit suffix to the
 * shared seed, and leave turning bytes into coefficients to the backend. Where candidates can be
 * rejected, a first batch of blocks is followed by single ones until all four polynomials are
 * full. SampleInBall draws from one stream instead.
 */
#include "platform/mldsa44/sample.h"

#include <cstring>

#include "platform/mldsa44/keccak.h"
#include "platform/mldsa44/wipe.h"

namespace quorvane::mldsa44::internal {
namespace {

// Enough SHAKE128 output for 256 coefficients nearly always (280 candidates at 3 bytes each,
// each kept with probability q / 2^23); more blocks follow when not.
constexpr int kUniformBlocks = 5;
// SHAKE256 blocks for a bounded polynomial: 544 half-bytes against the 256 needed (15 in 16 kept).
constexpr int kEtaBlocks = 2;
// ExpandMask reads exactly 576 bytes (18 bits a coefficient), five SHAKE256 blocks.
constexpr int kMaskBlocks = (kPolyZBytes + kShake256Rate - 1) / kShake256Rate;
static_assert(kMaskBlocks * kShake256Rate >= kPolyZBytes + 16, "the unpacking reads 16 bytes past the values");

}  // namespace

void ExpandARow(const Backend& backend, const uint8_t rho[32], int r, Poly (&row)[kL], HashBeside* beside) {
  static_assert(kShake128Rate % 24 == 0, "whole groups of eight candidates per block");
  static_assert(kL == 4, "a row is one four-way pass");
  {
    uint16_t suffix[4];
    Poly* polys[4];
    for (int s = 0; s < 4; ++s) {
      // For r = 2 and s = 1 the suffix is 0x0201: column in the low byte, row in the high one.
      suffix[s] = static_cast<uint16_t>(s | r << 8);  // rho || s || r
      polys[s] = &row[s];
    }
    ShakeX4 shake(kShake128Rate, backend.avx2_keccak);
    shake.AbsorbSeeded(rho, 32, suffix);
    // + 8: the sampler reads past the last candidate; the coefficients, past the last kept one.
    uint8_t buf[4][kUniformBlocks * kShake128Rate + 8];
    alignas(32) int32_t coeffs[4][kN + 8];
    uint8_t* out[4];
    for (int block = 0; block < kUniformBlocks; ++block) {
      for (int k = 0; k < 4; ++k) {
        out[k] = buf[k] + block * kShake128Rate;
      }
      shake.SqueezeBlock(out, beside);
    }
    int ctr[4];
    bool more = false;
    for (int k = 0; k < 4; ++k) {
      ctr[k] = backend.rej_uniform(coeffs[k], 0, buf[k], kUniformBlocks * kShake128Rate);
      more = more || ctr[k] < kN;
    }
    // The streams advance together, so one short polynomial makes all four squeeze again. A block
    // of 168 bytes is 56 whole candidates; none straddles two blocks, so the new one can overwrite
    // the start of buf while ctr carries on.
    while (more) {
      for (int k = 0; k < 4; ++k) {
        out[k] = buf[k];
      }
      shake.SqueezeBlock(out, beside);
      more = false;
      for (int k = 0; k < 4; ++k) {
        ctr[k] = backend.rej_uniform(coeffs[k], ctr[k], buf[k], kShake128Rate);
        more = more || ctr[k] < kN;
      }
    }
    for (int k = 0; k < 4; ++k) {
      backend.to_transform_order(*polys[k], coeffs[k]);
    }
  }
}

void ExpandA(const Backend& backend, const uint8_t rho[32], Matrix& a, HashBeside* beside) {
  for (int r = 0; r < kK; ++r) {
    ExpandARow(backend, rho, r, a[r], beside);
  }
}

void ExpandS(const Backend& backend, const uint8_t rho_prime[64], PolyVecL& s1, PolyVecK& s2) {
  static_assert(kL == 4 && kK == 4, "one four-way pass for s1, one for s2");
  static_assert(kShake256Rate % 4 == 0, "whole groups of eight candidates per block");
  // The first pass takes counters 0 to 3 for s1, the second 4 to 7 for s2, so no two polynomials
  // share a stream.
  for (int half = 0; half < 2; ++half) {
    uint16_t suffix[4];
    for (int k = 0; k < 4; ++k) {
      suffix[k] = static_cast<uint16_t>(4 * half + k);  // s2[i] takes the counter i + l
    }
    ShakeX4 shake(kShake256Rate, backend.avx2_keccak);
    shake.AbsorbSeeded(rho_prime, 64, suffix);
    uint8_t buf[4][kEtaBlocks * kShake256Rate];
    // + 8: the sampler writes past the last kept coefficient.
    alignas(32) int32_t coeffs[4][kN + 8];
    uint8_t* out[4];
    for (int block = 0; block < kEtaBlocks; ++block) {
      for (int k = 0; k < 4; ++k) {
        out[k] = buf[k] + block * kShake256Rate;
      }
      shake.SqueezeBlock(out);
    }
    int ctr[4];
    bool more = false;
    for (int k = 0; k < 4; ++k) {
      ctr[k] = backend.rej_eta(coeffs[k], 0, buf[k], sizeof buf[k]);
      more = more || ctr[k] < kN;
    }
    while (more) {
      for (int k = 0; k < 4; ++k) {
        out[k] = buf[k];
      }
      shake.SqueezeBlock(out);
      more = false;
      for (int k = 0; k < 4; ++k) {
        ctr[k] = backend.rej_eta(coeffs[k], ctr[k], buf[k], kShake256Rate);
        more = more || ctr[k] < kN;
      }
    }
    for (int k = 0; k < 4; ++k) {
      std::memcpy(half == 0 ? s1[k].c : s2[k].c, coeffs[k], sizeof s1[k].c);
    }
    // Stream state, bytes and coefficients all reveal the secret vectors, and each pass has its
    // own, hence the clearing inside the loop.
    shake.Wipe();
    WipeBytes(buf, sizeof buf);
    WipeBytes(coeffs, sizeof coeffs);
  }
}

void ExpandMask(const Backend& backend, const uint8_t rho_pp[64], uint16_t kappa, PolyVecL& y) {
  static_assert(kL == 4, "one four-way pass");
  uint16_t suffix[4];
  for (int k = 0; k < 4; ++k) {
    // SignInternal steps kappa by 4: attempt 0 takes counters 0 to 3, attempt 1 takes 4 to 7. A
    // mask used again with another challenge would give s1 away.
    suffix[k] = static_cast<uint16_t>(kappa + k);
  }
  ShakeX4 shake(kShake256Rate, backend.avx2_keccak);
  shake.AbsorbSeeded(rho_pp, 64, suffix);
  uint8_t buf[4][kMaskBlocks * kShake256Rate];
  uint8_t* out[4];
  for (int block = 0; block < kMaskBlocks; ++block) {
    for (int k = 0; k < 4; ++k) {
      out[k] = buf[k] + block * kShake256Rate;
    }
    shake.SqueezeBlock(out);
  }
  for (int k = 0; k < 4; ++k) {
    backend.unpack_mask(y[k], buf[k]);
  }
  // These bytes determine y, which together with a published z = y + c s1 would expose s1.
  shake.Wipe();
  WipeBytes(buf, sizeof buf);
}

void SampleInBall(const uint8_t c_tilde[kCTildeBytes], Poly& c) {
  Shake shake = Shake::Shake256();
  shake.Absorb(std::span<const uint8_t>(c_tilde, kCTildeBytes));
  uint8_t buf[kShake256Rate];
  shake.Squeeze(buf);
  uint64_t signs = 0;
  // The first eight bytes, lowest first, are sign bits, of which 39 get used; position bytes start
  // after them.
  for (int i = 0; i < 8; ++i) {
    signs |= uint64_t{buf[i]} << (8 * i);
  }
  size_t pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  // i runs from 217 to 255, one step for each nonzero coefficient. A byte above i is skipped, not
  // reduced, which keeps positions unbiased.
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      if (pos == sizeof buf) {
        shake.Squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    // What stood at j moves to i, which was still zero, so no earlier coefficient is lost: if j =
    // 5 comes up at i = 217 and again at 218, the first sign moves to c[218] and c[5] takes a new
    // one.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace quorvane::mldsa44::internal
