// The byte encodings of FIPS 204 section 7.2: keys, signatures, the w1 vector and the hints.
// Decoders check what the standard lets an input get wrong and report it; none reads past its
// input, whose size the caller has checked.
#pragma once

#include <cstdint>

#include "platform/mldsa44/backend.h"
#include "platform/mldsa44/params.h"

namespace quorvane::mldsa44::internal {

struct PublicKeyParts {
  uint8_t rho[32];
  PolyVecK t1;
};

struct PrivateKeyParts {
  uint8_t rho[32];
  uint8_t key[32];
  uint8_t tr[kTrBytes];
  PolyVecL s1;
  PolyVecK s2;
  PolyVecK t0;
};

struct SignatureParts {
  uint8_t c_tilde[kCTildeBytes];
  PolyVecL z;
  PolyVecK h;  // 0 or 1
};

void EncodePublicKey(const uint8_t rho[32], const PolyVecK& t1, uint8_t out[kPublicKeyBytes]);
// PackT1 writes one polynomial of t1 (10 bits a coefficient) as the public key holds it.
void PackT1(const Poly& t1, uint8_t out[kPolyT1Bytes]);
void DecodePublicKey(const uint8_t in[kPublicKeyBytes], PublicKeyParts& out);

// The private key's polynomials go through the backend's packing (the same bytes whichever it is).
void EncodePrivateKey(const Backend& backend, const PrivateKeyParts& sk, uint8_t out[kPrivateKeyBytes]);
// DecodePrivateKey fails when a coefficient of s1 or s2 lies outside [-eta, eta].
bool DecodePrivateKey(const Backend& backend, const uint8_t in[kPrivateKeyBytes], PrivateKeyParts& out);

// The portable forms of the backend's packing of a private key's polynomials.
void PackEtaPortable(const Poly& s, uint8_t* out);
bool UnpackEtaPortable(const uint8_t* in, Poly& s);
void PackT0Portable(const Poly& t0, uint8_t* out);
void UnpackT0Portable(const uint8_t* in, Poly& t0);
void PackW1Portable(const Poly& w1, uint8_t* out);
void PackZPortable(const Poly& z, uint8_t* out);

// EncodeSignature takes z with coefficients in (-gamma1, gamma1] and at most omega hints; z goes through the
// backend's packing.
void EncodeSignature(const Backend& backend, const SignatureParts& sig, uint8_t out[kSignatureBytes]);
// DecodeSignature fails when the hints are not in the one form HintBitPack makes (FIPS 204
// algorithm 21): counts that fall or exceed omega, unsorted positions, or stray non-zero bytes. z is read with
// the backend's mask unpacking, the same BitUnpack.
bool DecodeSignature(const Backend& backend, const uint8_t in[kSignatureBytes], SignatureParts& out);

// EncodeW1 packs w1 (coefficients in [0, 43]) for the challenge hash, through the backend.
void EncodeW1(const Backend& backend, const PolyVecK& w1, uint8_t out[kK * kPolyW1Bytes]);

}  // namespace quorvane::mldsa44::internal
