#include "platform/mldsa44/encoding.h"

#include <cstring>

namespace quorvane::mldsa44::internal {
namespace {

// PackBits writes 256 values of W bits each, least significant bit first (SimpleBitPack), a 32-bit
// word at a time: 256 W bits are a whole number of words.
template <int W>
void PackBits(const uint32_t* v, uint8_t* out) {
  static_assert(W <= 32);
  uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{v[i]} << bits;
    bits += W;
    if (bits >= 32) {
      auto word = static_cast<uint32_t>(acc);
      std::memcpy(out, &word, 4);
      out += 4;
      acc >>= 32;
      bits -= 32;
    }
  }
}

// UnpackBits reads exactly 32 * W bytes, a 32-bit word at a time: a refill happens only while
// bits of the input remain, and they come in whole words.
template <int W>
void UnpackBits(const uint8_t* in, uint32_t* v) {
  static_assert(W <= 32);
  uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    if (bits < W) {
      uint32_t word;
      std::memcpy(&word, in, 4);
      in += 4;
      acc |= uint64_t{word} << bits;
      bits += 32;
    }
    v[i] = static_cast<uint32_t>(acc) & ((uint32_t{1} << W) - 1);
    acc >>= W;
    bits -= W;
  }
}

// BitPack(w, a, b) stores b - w in the width of a + b (FIPS 204 algorithm 17).
template <int W>
void PackOffset(const Poly& p, int32_t b, uint8_t* out) {
  uint32_t v[kN];
  for (int i = 0; i < kN; ++i) {
    v[i] = static_cast<uint32_t>(b - p.c[i]);
  }
  PackBits<W>(v, out);
}

template <int W>
void UnpackOffset(const uint8_t* in, int32_t b, Poly& p) {
  uint32_t v[kN];
  UnpackBits<W>(in, v);
  for (int i = 0; i < kN; ++i) {
    p.c[i] = b - static_cast<int32_t>(v[i]);
  }
}

// UnpackEta reads s with coefficients eta - v, v in [0, 7]; only v <= 2 eta is a valid key.
bool UnpackEta(const uint8_t* in, Poly& p) {
  uint32_t v[kN];
  UnpackBits<3>(in, v);
  uint32_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    bad |= static_cast<uint32_t>(2 * kEta - static_cast<int32_t>(v[i])) >> 31;
    p.c[i] = kEta - static_cast<int32_t>(v[i]);
  }
  return bad == 0;
}

}  // namespace

void EncodePublicKey(const uint8_t rho[32], const PolyVecK& t1, uint8_t out[kPublicKeyBytes]) {
  std::memcpy(out, rho, 32);
  for (int i = 0; i < kK; ++i) {
    uint32_t v[kN];
    for (int j = 0; j < kN; ++j) {
      v[j] = static_cast<uint32_t>(t1[i].c[j]);
    }
    PackBits<10>(v, out + 32 + i * kPolyT1Bytes);
  }
}

void DecodePublicKey(const uint8_t in[kPublicKeyBytes], PublicKeyParts& out) {
  std::memcpy(out.rho, in, 32);
  for (int i = 0; i < kK; ++i) {
    uint32_t v[kN];
    UnpackBits<10>(in + 32 + i * kPolyT1Bytes, v);
    for (int j = 0; j < kN; ++j) {
      out.t1[i].c[j] = static_cast<int32_t>(v[j]);
    }
  }
}

void EncodePrivateKey(const PrivateKeyParts& sk, uint8_t out[kPrivateKeyBytes]) {
  uint8_t* p = out;
  std::memcpy(p, sk.rho, 32);
  std::memcpy(p + 32, sk.key, 32);
  std::memcpy(p + 64, sk.tr, kTrBytes);
  p += 64 + kTrBytes;
  for (int i = 0; i < kL; ++i, p += kPolyEtaBytes) {
    PackOffset<3>(sk.s1[i], kEta, p);
  }
  for (int i = 0; i < kK; ++i, p += kPolyEtaBytes) {
    PackOffset<3>(sk.s2[i], kEta, p);
  }
  for (int i = 0; i < kK; ++i, p += kPolyT0Bytes) {
    PackOffset<kD>(sk.t0[i], 1 << (kD - 1), p);
  }
}

bool DecodePrivateKey(const uint8_t in[kPrivateKeyBytes], PrivateKeyParts& out) {
  const uint8_t* p = in;
  std::memcpy(out.rho, p, 32);
  std::memcpy(out.key, p + 32, 32);
  std::memcpy(out.tr, p + 64, kTrBytes);
  p += 64 + kTrBytes;
  bool ok = true;
  for (int i = 0; i < kL; ++i, p += kPolyEtaBytes) {
    ok &= UnpackEta(p, out.s1[i]);
  }
  for (int i = 0; i < kK; ++i, p += kPolyEtaBytes) {
    ok &= UnpackEta(p, out.s2[i]);
  }
  for (int i = 0; i < kK; ++i, p += kPolyT0Bytes) {
    UnpackOffset<kD>(p, 1 << (kD - 1), out.t0[i]);
  }
  return ok;
}

void EncodeSignature(const SignatureParts& sig, uint8_t out[kSignatureBytes]) {
  std::memcpy(out, sig.c_tilde, kCTildeBytes);
  uint8_t* p = out + kCTildeBytes;
  for (int i = 0; i < kL; ++i, p += kPolyZBytes) {
    PackOffset<18>(sig.z[i], kGamma1, p);
  }
  // HintBitPack (FIPS 204 algorithm 20): positions of the ones, then the running count per poly.
  std::memset(p, 0, kOmega + kK);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (sig.h[i].c[j] != 0) {
        p[index++] = static_cast<uint8_t>(j);
      }
    }
    p[kOmega + i] = static_cast<uint8_t>(index);
  }
}

bool DecodeSignature(const uint8_t in[kSignatureBytes], SignatureParts& out) {
  std::memcpy(out.c_tilde, in, kCTildeBytes);
  const uint8_t* p = in + kCTildeBytes;
  for (int i = 0; i < kL; ++i, p += kPolyZBytes) {
    UnpackOffset<18>(p, kGamma1, out.z[i]);
  }
  // HintBitUnpack (FIPS 204 algorithm 21).
  for (int i = 0; i < kK; ++i) {
    std::memset(out.h[i].c, 0, sizeof out.h[i].c);
  }
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    int end = p[kOmega + i];
    if (end < index || end > kOmega) {
      return false;
    }
    int first = index;
    while (index < end) {
      if (index > first && p[index - 1] >= p[index]) {
        return false;
      }
      out.h[i].c[p[index]] = 1;
      ++index;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

void EncodeW1(const PolyVecK& w1, uint8_t out[kK * kPolyW1Bytes]) {
  // Six bits a coefficient: four coefficients fill three bytes.
  for (int i = 0; i < kK; ++i) {
    const int32_t* c = w1[i].c;
    uint8_t* p = out + i * kPolyW1Bytes;
    for (int j = 0; j < kN; j += 4, p += 3) {
      uint32_t v = static_cast<uint32_t>(c[j]) | static_cast<uint32_t>(c[j + 1]) << 6 |
                   static_cast<uint32_t>(c[j + 2]) << 12 | static_cast<uint32_t>(c[j + 3]) << 18;
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
    }
  }
}

}  // namespace quorvane::mldsa44::internal
