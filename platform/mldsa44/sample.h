// The samplers of FIPS 204 section 7.3: ExpandA, ExpandS, ExpandMask and SampleInBall.
#pragma once

#include <cstdint>

#include "platform/mldsa44/backend.h"
#include "platform/mldsa44/keccak.h"
#include "platform/mldsa44/params.h"

namespace quorvane::mldsa44::internal {

using Matrix = Poly[kK][kL];

// ExpandA fills a[r][s] = RejNTTPoly(rho || s || r), placed in the backend's transform order; it hashes up to
// twenty blocks of `beside` meanwhile. ExpandARow fills row r alone (and hashes up to five blocks).
void ExpandA(const Backend& backend, const uint8_t rho[32], Matrix& a, HashBeside* beside = nullptr);
void ExpandARow(const Backend& backend, const uint8_t rho[32], int r, Poly (&row)[kL], HashBeside* beside = nullptr);

// ExpandS gives s1 and s2 with coefficients in [-eta, eta] from the 64-byte seed.
void ExpandS(const Backend& backend, const uint8_t rho_prime[64], PolyVecL& s1, PolyVecK& s2);

// ExpandMask gives y with coefficients in (-gamma1, gamma1] for the counter kappa.
void ExpandMask(const Backend& backend, const uint8_t rho_pp[64], uint16_t kappa, PolyVecL& y);

// SampleInBall gives the challenge: tau coefficients of +-1, the rest 0.
void SampleInBall(const uint8_t c_tilde[kCTildeBytes], Poly& c);

}  // namespace quorvane::mldsa44::internal
