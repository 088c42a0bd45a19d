/*
 * Scalar arithmetic for the transform and the coefficient-wise steps, plus two constant tables
 * that bind these functions, or their AVX2 counterparts, to one set of function pointers.
 * Polynomials pass through the forward transform, are multiplied in its domain and come back
 * through the inverse, whose scaling cancels the 2^-32 of one Montgomery product. The rounding,
 * bound and hint steps then bring residues into [0, q) before splitting them into high and low
 * parts. The functions keep no state between calls, so a caller only has to stay with one table
 * while values are in transform order.
 */
#include "platform/mldsa44/backend.h"

#include <cstring>

#include "platform/mldsa44/arith.h"
#include "platform/mldsa44/encoding.h"
#include "platform/mldsa44/keccak.h"

namespace quorvane::mldsa44::internal {
namespace {

// Sums are left unreduced: each of the eight layers adds a product below q, so inputs below q end
// below 9q, well inside 32 bits.
void NttPortable(Poly& p) {
  int32_t* a = p.c;
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // The pre-increment skips entry 0; len 128 takes index 1, len 64 takes 2 and 3, and len 1
      // takes 128 to 255.
      const int64_t z = kZetasMont.v[++m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = MontgomeryReduce(z * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void InvNttPortable(Poly& p) {
  int32_t* a = p.c;
  // Indices run backwards from 255, undoing the forward layers in reverse; after len 64 has used 3
  // and 2, index 1 is left for the last layer.
  int m = kN;
  for (int len = 1; len < kN / 2; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t z = -kZetasMont.v[--m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = a[j];
        // The bound on these sums doubles per layer, to 128q after seven. The last layer's 32-bit
        // sums stay below 256q = 2145386752, just under 2^31, so inputs must be below q.
        a[j] = t + a[j + len];
        a[j + len] = MontgomeryReduce(z * (t - a[j + len]));
      }
    }
  }
  // The last layer (its twiddle is -zeta_1) with the scaling folded in.
  constexpr int kHalf = kN / 2;
  for (int j = 0; j < kHalf; ++j) {
    int32_t t = a[j];
    a[j] = MontgomeryReduce(int64_t{kInvNttScale} * (t + a[j + kHalf]));
    a[j + kHalf] = MontgomeryReduce(int64_t{kInvNttLastScaled} * (t - a[j + kHalf]));
  }
}

void PointwisePortable(Poly& out, const Poly& a, const Poly& b) {
  for (int j = 0; j < kN; ++j) {
    out.c[j] = MontgomeryReduce(int64_t{a.c[j]} * b.c[j]);
  }
}

void DotPortable(Poly& out, const Poly* a, const Poly* b, int n) {
  for (int j = 0; j < kN; ++j) {
    int64_t acc = 0;
    // Products are summed in 64 bits and reduced once per coefficient, which is valid only while
    // the sum stays below 2^31 * q.
    for (int i = 0; i < n; ++i) {
      acc += int64_t{a[i].c[j]} * b[i].c[j];
    }
    out.c[j] = MontgomeryReduce(acc);
  }
}

void FreezeHighBitsPortable(Poly& w, Poly& w1) {
  for (int j = 0; j < kN; ++j) {
    // Decompose needs [0, q), so the frozen value is stored first and split afterwards.
    w.c[j] = Freeze(w.c[j]);
    w1.c[j] = HighBits(w.c[j]);
  }
}

bool AddCenteredPortable(Poly& z, const Poly& y, const Poly& p, int32_t bound) {
  int32_t worst = 0;
  for (int j = 0; j < kN; ++j) {
    z.c[j] = y.c[j] + Center(Freeze(p.c[j]));
    // There is no early exit, so the running time does not show which coefficient failed. With
    // bound 100, |z| = 99 gives 0 and |z| = 100 gives -1 >> 31, all ones.
    worst |= (bound - 1 - Abs(z.c[j])) >> 31;  // all ones once some |z| >= bound
  }
  return worst != 0;
}

bool SubLowBitsPortable(Poly& r, const Poly& w, const Poly& p, int32_t bound) {
  int32_t worst = 0;
  for (int j = 0; j < kN; ++j) {
    r.c[j] = Freeze(w.c[j] - Center(Freeze(p.c[j])));
    worst |= (bound - 1 - Abs(LowBits(r.c[j]))) >> 31;
  }
  return worst != 0;
}

void UseHintsPortable(Poly& w1, const Poly& w, const Poly& h) {
  for (int j = 0; j < kN; ++j) {
    w1.c[j] = UseHint(h.c[j] != 0, Freeze(w.c[j]));
  }
}

int MakeHintsPortable(Poly& h, const Poly& r, const Poly& ct0) {
  int32_t worst = 0;
  int count = 0;
  for (int j = 0; j < kN; ++j) {
    const int32_t p = Center(Freeze(ct0.c[j]));
    worst |= (kGamma2 - 1 - Abs(p)) >> 31;  // all ones once some |p| >= gamma2
    // r is split as it stands and must already be in [0, q); only the sum can leave that range and
    // needs Freeze.
    h.c[j] = HighBits(Freeze(r.c[j] + p)) != HighBits(r.c[j]) ? 1 : 0;
    count += h.c[j];
  }
  return worst != 0 ? -1 : count;
}

int RejUniformPortable(int32_t* out, int ctr, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; pos < len && ctr < kN; pos += 3) {
    uint32_t word;
    // Four bytes are loaded for a three-byte candidate, so the last load reads one byte past len.
    std::memcpy(&word, buf + pos, 4);
    auto t = static_cast<int32_t>(word & 0x7FFFFF);  // the top bit of the third byte is dropped
    out[ctr] = t;  // a rejected value is overwritten by the next candidate
    ctr += t < kQ ? 1 : 0;
  }
  return ctr;
}

// 2 - (b mod 5) for eta = 2, from a table of one cache line, so no division and no branch depends on the
// secret half-byte.
struct EtaTable {
  int32_t v[16];
};
constexpr EtaTable MakeEtaTable() {
  EtaTable t{};
  // Stops at 14: entry 15 stays 0 and is written but not counted. For example, b = 7 gives 0 and b
  // = 14 gives -2.
  for (int b = 0; b < 15; ++b) {
    t.v[b] = 2 - b % 5;
  }
  return t;
}
alignas(64) constexpr EtaTable kEta2 = MakeEtaTable();

int RejEtaPortable(int32_t* out, int ctr, const uint8_t* buf, size_t len) {
  // Every candidate is written and only a kept one counts, so the loop runs without unpredictable
  // branches; the slack holds what is written past the last kept one.
  for (size_t pos = 0; pos < len && ctr < kN; ++pos) {
    const uint32_t lo = buf[pos] & 0x0F;
    const uint32_t hi = buf[pos] >> 4;
    out[ctr] = kEta2.v[lo];
    ctr += lo < 15 ? 1 : 0;
    out[ctr] = kEta2.v[hi];
    ctr += hi < 15 ? 1 : 0;
  }
  // One byte can keep two values after a single loop test: from ctr = 255 the second lands in
  // out[256] and ctr becomes 257, hence the clamp.
  return ctr < kN ? ctr : kN;
}

void UnpackMaskPortable(Poly& y, const uint8_t* buf) {
  // Four 18-bit values per 9 bytes.
  const uint8_t* p = buf;
  for (int i = 0; i < kN; i += 4, p += 9) {
    uint64_t lo;
    std::memcpy(&lo, p, 8);
    uint32_t b0 = static_cast<uint32_t>(lo) & 0x3FFFF;
    uint32_t b1 = static_cast<uint32_t>(lo >> 18) & 0x3FFFF;
    uint32_t b2 = static_cast<uint32_t>(lo >> 36) & 0x3FFFF;
    // The 8-byte load holds three whole values (54 bits) and the low 10 bits of the fourth; the
    // ninth byte supplies its upper 8.
    uint32_t b3 = static_cast<uint32_t>((lo >> 54) | (uint64_t{p[8]} << 10)) & 0x3FFFF;
    y.c[i] = kGamma1 - static_cast<int32_t>(b0);
    y.c[i + 1] = kGamma1 - static_cast<int32_t>(b1);
    y.c[i + 2] = kGamma1 - static_cast<int32_t>(b2);
    y.c[i + 3] = kGamma1 - static_cast<int32_t>(b3);
  }
}

// Natural order is already this backend's transform order, so a copy of kN coefficients is enough.
void ToTransformOrderPortable(Poly& out, const int32_t* natural) {
  std::memcpy(out.c, natural, sizeof out.c);
}

// The transposed flag, the transforms and to_transform_order must agree, because TransformIndex
// relies on the flag to place coefficients.
constexpr Backend kPortable{
    .name = "portable",
    .transposed = false,
    .ntt = NttPortable,
    .inv_ntt = InvNttPortable,
    .pointwise = PointwisePortable,
    .dot = DotPortable,
    .freeze_high_bits = FreezeHighBitsPortable,
    .add_centered = AddCenteredPortable,
    .sub_low_bits = SubLowBitsPortable,
    .use_hints = UseHintsPortable,
    .make_hints = MakeHintsPortable,
    .rej_uniform = RejUniformPortable,
    .rej_eta = RejEtaPortable,
    .unpack_mask = UnpackMaskPortable,
    .to_transform_order = ToTransformOrderPortable,
    .pack_eta = PackEtaPortable,
    .unpack_eta = UnpackEtaPortable,
    .pack_t0 = PackT0Portable,
    .unpack_t0 = UnpackT0Portable,
    .pack_z = PackZPortable,
    .pack_w1 = PackW1Portable,
    .avx2_keccak = false,
};
constexpr Backend kAvx2{
    .name = "avx2",
    .transposed = true,
    .ntt = NttAvx2,
    .inv_ntt = InvNttAvx2,
    .pointwise = PointwiseAvx2,
    .dot = DotAvx2,
    .freeze_high_bits = FreezeHighBitsAvx2,
    .add_centered = AddCenteredAvx2,
    .sub_low_bits = SubLowBitsAvx2,
    .use_hints = UseHintsAvx2,
    .make_hints = MakeHintsAvx2,
    .rej_uniform = RejUniformAvx2,
    .rej_eta = RejEtaAvx2,
    .unpack_mask = UnpackMaskAvx2,
    .to_transform_order = ToTransformOrderAvx2,
    .pack_eta = PackEtaAvx2,
    .unpack_eta = UnpackEtaAvx2,
    .pack_t0 = PackT0Avx2,
    .unpack_t0 = UnpackT0Avx2,
    .pack_z = PackZAvx2,
    .pack_w1 = PackW1Avx2,
    .avx2_keccak = true,
};

}  // namespace

const Backend& PortableBackend() { return kPortable; }
const Backend& Avx2Backend() { return kAvx2; }
const Backend& DefaultBackend() { return CpuHasAvx2() ? kAvx2 : kPortable; }

}  // namespace quorvane::mldsa44::internal
