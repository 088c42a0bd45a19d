// The number-theoretic transform of FIPS 204 (algorithms 41 and 42), products in its domain and
// the coefficient-wise steps of signing and verification: a portable form and an AVX2 form, chosen
// once at run time. Both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mldsa44/params.h"

namespace quorvane::mldsa44::internal {

// Backend is one implementation of the transform-domain operations.
//
// Ntt takes coefficients of magnitude below q and gives values below 9q. InvNtt takes values
// below q and gives the inverse transform times 2^32 (cancelling the 2^-32 of a Montgomery
// product), below q. Pointwise and Dot give Montgomery products a*b*2^-32, below q, for inputs
// whose products (summed, for Dot) stay below 2^31 * q.
//
// The AVX2 transform keeps its output in a different order (the 8x8 blocks of each 64 coefficients
// transposed); only values that the code samples straight into the transform domain (the matrix A)
// must be placed with TransformIndex.
struct Backend {
  const char* name;
  bool transposed;
  void (*ntt)(Poly& a);
  void (*inv_ntt)(Poly& a);
  void (*pointwise)(Poly& out, const Poly& a, const Poly& b);
  void (*dot)(Poly& out, const Poly* a, const Poly* b, int n);  // sum of a[i] * b[i]

  // FreezeHighBits: w <- w mod q in [0, q), w1 <- HighBits(w); for |w| < q.
  void (*freeze_high_bits)(Poly& w, Poly& w1);
  // AddCentered: z <- y + Center(Freeze(p)); tells whether some |z| >= bound. For |p| < q.
  bool (*add_centered)(Poly& z, const Poly& y, const Poly& p, int32_t bound);
  // SubLowBits: r <- Freeze(w - Center(Freeze(p))); tells whether some |LowBits(r)| >= bound.
  // For w in [0, q), |p| < q.
  bool (*sub_low_bits)(Poly& r, const Poly& w, const Poly& p, int32_t bound);
  // UseHints: w1 <- UseHint(h, Freeze(w)); h is 0 or 1, |w| < q.
  void (*use_hints)(Poly& w1, const Poly& w, const Poly& h);
  // MakeHints: with p = Center(Freeze(ct0)), h <- MakeHint(-p, r + p) coefficient by coefficient, that is
  // 1 where HighBits(Freeze(r + p)) != HighBits(r), else 0; gives the number of ones, or -1 when some
  // |p| >= gamma2 (h is then of no use). For r in [0, q), |ct0| < q.
  int (*make_hints)(Poly& h, const Poly& r, const Poly& ct0);

  // RejUniform goes on with RejNTTPoly (FIPS 204 algorithm 30): it appends the 3-byte candidates
  // of buf[0, len) that are below q to out[ctr...] until kN are there, and gives the new count.
  // len is a multiple of 24; buf must be readable to len + 8 and out have room for kN + 8.
  int (*rej_uniform)(int32_t* out, int ctr, const uint8_t* buf, size_t len);
  // RejEta goes on with RejBoundedPoly for eta = 2 (FIPS 204 algorithm 31): each half-byte b of buf[0, len),
  // low half first, that is below 15 appends 2 - (b mod 5) to out[ctr...] until kN are there; gives the new
  // count. len is a multiple of 4; out must have room for kN + 8. The kept values never steer a branch or an
  // address; which half-bytes were dropped may show (they are thrown away, and tell nothing of the rest).
  int (*rej_eta)(int32_t* out, int ctr, const uint8_t* buf, size_t len);
  // UnpackMask is BitUnpack(buf, gamma1 - 1, gamma1) of ExpandMask: coefficient i is gamma1 minus the
  // 18 bits at bit 18 i of buf. buf must be readable to kPolyZBytes + 16.
  void (*unpack_mask)(Poly& y, const uint8_t* buf);
  // ToTransformOrder places coefficients given in natural order as the transform domain keeps them.
  void (*to_transform_order)(Poly& out, const int32_t* natural);

  // The private key's polynomials (FIPS 204 algorithms 24 and 25): PackEta writes s (coefficients in
  // [-eta, eta]) as eta - s in 3 bits each (kPolyEtaBytes), UnpackEta reads it back and tells whether every
  // coefficient was in range; PackT0 writes t0 (in (-2^12, 2^12]) as 2^12 - t0 in 13 bits (kPolyT0Bytes).
  void (*pack_eta)(const Poly& s, uint8_t* out);
  bool (*unpack_eta)(const uint8_t* in, Poly& s);
  void (*pack_t0)(const Poly& t0, uint8_t* out);
  void (*unpack_t0)(const uint8_t* in, Poly& t0);
  // PackZ writes z (coefficients in (-gamma1, gamma1]) as gamma1 - z in 18 bits each (kPolyZBytes), the inverse
  // of UnpackMask.
  void (*pack_z)(const Poly& z, uint8_t* out);
  // PackW1 writes w1 (coefficients in [0, 43], natural order) in 6 bits each (kPolyW1Bytes), for the challenge.
  void (*pack_w1)(const Poly& w1, uint8_t* out);

  bool avx2_keccak;
};

// TransformIndex is where coefficient i of a transform-domain polynomial lives.
inline int TransformIndex(const Backend& backend, int i) {
  if (!backend.transposed) {
    return i;
  }
  return (i & ~63) | ((i & 7) << 3) | ((i >> 3) & 7);
}

const Backend& PortableBackend();
// Avx2Backend is only usable when CpuHasAvx2().
const Backend& Avx2Backend();
// DefaultBackend is the fastest one this CPU runs.
const Backend& DefaultBackend();

// The AVX2 entry points, compiled separately with -mavx2.
void NttAvx2(Poly& a);
void InvNttAvx2(Poly& a);
void PointwiseAvx2(Poly& out, const Poly& a, const Poly& b);
void DotAvx2(Poly& out, const Poly* a, const Poly* b, int n);
void FreezeHighBitsAvx2(Poly& w, Poly& w1);
bool AddCenteredAvx2(Poly& z, const Poly& y, const Poly& p, int32_t bound);
bool SubLowBitsAvx2(Poly& r, const Poly& w, const Poly& p, int32_t bound);
void UseHintsAvx2(Poly& w1, const Poly& w, const Poly& h);
int MakeHintsAvx2(Poly& h, const Poly& r, const Poly& ct0);
int RejUniformAvx2(int32_t* out, int ctr, const uint8_t* buf, size_t len);
int RejEtaAvx2(int32_t* out, int ctr, const uint8_t* buf, size_t len);
void UnpackMaskAvx2(Poly& y, const uint8_t* buf);
void ToTransformOrderAvx2(Poly& out, const int32_t* natural);
void PackEtaAvx2(const Poly& s, uint8_t* out);
bool UnpackEtaAvx2(const uint8_t* in, Poly& s);
void PackT0Avx2(const Poly& t0, uint8_t* out);
void UnpackT0Avx2(const uint8_t* in, Poly& t0);
void PackW1Avx2(const Poly& w1, uint8_t* out);
void PackZAvx2(const Poly& z, uint8_t* out);

}  // namespace quorvane::mldsa44::internal
