#include "platform/mldsa44/encoding.h"

#include <bit>
#include <cstring>
#include <utility>

namespace quorvane::mldsa44::internal {
namespace {

static_assert(std::endian::native == std::endian::little, "the hint positions are stored as a little-endian word");

// Values go in groups whose bits fill whole bytes and two 64-bit words: eight values, or four of 17 bits
// and more (72 bits, nine bytes). A group is put together (or taken apart) in registers with every shift
// fixed at compile time, and no group waits for another.
template <int W>
inline constexpr int kGroup = 8 * W <= 128 ? 8 : 4;
template <int W>
inline constexpr int kGroupBytes = kGroup<W> * W / 8;

// PackGroup puts value k of the group at bit k * W of lo:hi.
template <int W, int K>
[[gnu::always_inline]] inline void PackOne(uint32_t v, uint64_t& lo, uint64_t& hi) {
  constexpr int kAt = K * W;
  if constexpr (kAt >= 64) {
    hi |= uint64_t{v} << (kAt - 64);
  } else {
    lo |= uint64_t{v} << kAt;
    if constexpr (kAt + W > 64) {
      hi |= uint64_t{v} >> (64 - kAt);
    }
  }
}

template <int W, int K>
[[gnu::always_inline]] inline uint32_t UnpackOne(uint64_t lo, uint64_t hi) {
  constexpr int kAt = K * W;
  constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
  if constexpr (kAt >= 64) {
    return static_cast<uint32_t>((hi >> (kAt - 64)) & kMask);
  } else if constexpr (kAt + W > 64) {
    return static_cast<uint32_t>(((lo >> kAt) | (hi << (64 - kAt))) & kMask);
  } else {
    return static_cast<uint32_t>((lo >> kAt) & kMask);
  }
}

// PackBits writes the 256 values get(i), each of W bits, least significant bit first (SimpleBitPack).
template <int W, class Get>
void PackBits(const Get& get, uint8_t* out) {
  static_assert(W < 32 && kGroup<W> * W % 8 == 0);
  for (int i = 0; i < kN; i += kGroup<W>, out += kGroupBytes<W>) {
    uint64_t word[2] = {0, 0};
    [&]<int... K>(std::integer_sequence<int, K...>) {
      (PackOne<W, K>(get(i + K), word[0], word[1]), ...);
    }(std::make_integer_sequence<int, kGroup<W>>());
    std::memcpy(out, word, kGroupBytes<W>);
  }
}

// UnpackBits reads exactly 32 * W bytes and hands value i (W bits) to put(i, value).
template <int W, class Put>
void UnpackBits(const uint8_t* in, const Put& put) {
  static_assert(W < 32 && kGroup<W> * W % 8 == 0);
  for (int i = 0; i < kN; i += kGroup<W>, in += kGroupBytes<W>) {
    // Loads of the group's own bytes only: no read past the input, and none of a word half written.
    uint64_t lo = 0;
    uint64_t hi = 0;
    if constexpr (kGroupBytes<W> >= 8) {
      std::memcpy(&lo, in, 8);
      std::memcpy(&hi, in + kGroupBytes<W> - 8, 8);
      hi >>= 8 * (16 - kGroupBytes<W>);
    } else {
      for (int b = 0; b < kGroupBytes<W>; ++b) {
        lo |= uint64_t{in[b]} << (8 * b);
      }
    }
    [&]<int... K>(std::integer_sequence<int, K...>) {
      (put(i + K, UnpackOne<W, K>(lo, hi)), ...);
    }(std::make_integer_sequence<int, kGroup<W>>());
  }
}

// BitPack(w, a, b) stores b - w in the width of a + b (FIPS 204 algorithm 17).
template <int W>
void PackOffset(const Poly& p, int32_t b, uint8_t* out) {
  PackBits<W>([&](int i) { return static_cast<uint32_t>(b - p.c[i]); }, out);
}

template <int W>
void UnpackOffset(const uint8_t* in, int32_t b, Poly& p) {
  UnpackBits<W>(in, [&](int i, uint32_t v) { p.c[i] = b - static_cast<int32_t>(v); });
}

// kOnesAt.list[m] holds, byte by byte, the positions of the set bits of m in increasing order (zeros after
// them); kOnesAt.count[m] how many there are.
struct OnesTable {
  uint64_t list[256];
  uint8_t count[256];
};
constexpr OnesTable MakeOnesTable() {
  OnesTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    int n = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((m >> bit & 1) != 0) {
        t.list[m] |= uint64_t{bit} << (8 * n++);
      }
    }
    t.count[m] = static_cast<uint8_t>(n);
  }
  return t;
}
constexpr OnesTable kOnesAt = MakeOnesTable();

}  // namespace

void PackT1(const Poly& t1, uint8_t out[kPolyT1Bytes]) {
  PackBits<10>([&](int j) { return static_cast<uint32_t>(t1.c[j]); }, out);
}

void EncodePublicKey(const uint8_t rho[32], const PolyVecK& t1, uint8_t out[kPublicKeyBytes]) {
  std::memcpy(out, rho, 32);
  for (int i = 0; i < kK; ++i) {
    PackT1(t1[i], out + 32 + i * kPolyT1Bytes);
  }
}

void DecodePublicKey(const uint8_t in[kPublicKeyBytes], PublicKeyParts& out) {
  std::memcpy(out.rho, in, 32);
  for (int i = 0; i < kK; ++i) {
    UnpackBits<10>(in + 32 + i * kPolyT1Bytes, [&](int j, uint32_t v) { out.t1[i].c[j] = static_cast<int32_t>(v); });
  }
}

void PackEtaPortable(const Poly& s, uint8_t* out) { PackOffset<3>(s, kEta, out); }

// UnpackEtaPortable reads s with coefficients eta - v, v in [0, 7]; only v <= 2 eta is a valid key.
bool UnpackEtaPortable(const uint8_t* in, Poly& p) {
  uint32_t bad = 0;
  UnpackBits<3>(in, [&](int i, uint32_t v) {
    bad |= static_cast<uint32_t>(2 * kEta - static_cast<int32_t>(v)) >> 31;
    p.c[i] = kEta - static_cast<int32_t>(v);
  });
  return bad == 0;
}

void PackT0Portable(const Poly& t0, uint8_t* out) { PackOffset<kD>(t0, 1 << (kD - 1), out); }
void UnpackT0Portable(const uint8_t* in, Poly& t0) { UnpackOffset<kD>(in, 1 << (kD - 1), t0); }

void EncodePrivateKey(const Backend& backend, const PrivateKeyParts& sk, uint8_t out[kPrivateKeyBytes]) {
  uint8_t* p = out;
  std::memcpy(p, sk.rho, 32);
  std::memcpy(p + 32, sk.key, 32);
  std::memcpy(p + 64, sk.tr, kTrBytes);
  p += 64 + kTrBytes;
  for (int i = 0; i < kL; ++i, p += kPolyEtaBytes) {
    backend.pack_eta(sk.s1[i], p);
  }
  for (int i = 0; i < kK; ++i, p += kPolyEtaBytes) {
    backend.pack_eta(sk.s2[i], p);
  }
  for (int i = 0; i < kK; ++i, p += kPolyT0Bytes) {
    backend.pack_t0(sk.t0[i], p);
  }
}

bool DecodePrivateKey(const Backend& backend, const uint8_t in[kPrivateKeyBytes], PrivateKeyParts& out) {
  const uint8_t* p = in;
  std::memcpy(out.rho, p, 32);
  std::memcpy(out.key, p + 32, 32);
  std::memcpy(out.tr, p + 64, kTrBytes);
  p += 64 + kTrBytes;
  bool ok = true;
  for (int i = 0; i < kL; ++i, p += kPolyEtaBytes) {
    ok &= backend.unpack_eta(p, out.s1[i]);
  }
  for (int i = 0; i < kK; ++i, p += kPolyEtaBytes) {
    ok &= backend.unpack_eta(p, out.s2[i]);
  }
  for (int i = 0; i < kK; ++i, p += kPolyT0Bytes) {
    backend.unpack_t0(p, out.t0[i]);
  }
  return ok;
}

void PackZPortable(const Poly& z, uint8_t* out) { PackOffset<18>(z, kGamma1, out); }

void EncodeSignature(const Backend& backend, const SignatureParts& sig, uint8_t out[kSignatureBytes]) {
  std::memcpy(out, sig.c_tilde, kCTildeBytes);
  uint8_t* p = out + kCTildeBytes;
  for (int i = 0; i < kL; ++i, p += kPolyZBytes) {
    backend.pack_z(sig.z[i], p);
  }
  // HintBitPack (FIPS 204 algorithm 20): positions of the ones, then the running count per poly. Eight
  // coefficients at a time: the positions of their ones come from a table, all eight bytes of it are written
  // and the count moves on by the number of ones, so that the ones, scattered at random, cost no mispredicted
  // branches and no step waits for more than the one before. A signature holds at most kOmega ones (the
  // signer rejects more); should it be given more, the first kOmega are kept and the counts stop there.
  uint8_t positions[kK * kN + 8];
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int32_t* h = sig.h[i].c;
    for (int j = 0; j < kN; j += 8) {
      unsigned ones = 0;
      for (int b = 0; b < 8; ++b) {
        ones |= static_cast<unsigned>(h[j + b] != 0) << b;
      }
      const uint64_t at = kOnesAt.list[ones] + 0x0101010101010101 * static_cast<uint64_t>(j);
      std::memcpy(positions + index, &at, 8);
      index += kOnesAt.count[ones];
    }
    p[kOmega + i] = static_cast<uint8_t>(index < kOmega ? index : kOmega);
  }
  const int kept = index < kOmega ? index : kOmega;
  std::memcpy(p, positions, static_cast<size_t>(kept));
  std::memset(p + kept, 0, static_cast<size_t>(kOmega - kept));
}

bool DecodeSignature(const Backend& backend, const uint8_t in[kSignatureBytes], SignatureParts& out) {
  static_assert(kCTildeBytes + kL * kPolyZBytes + 16 <= kSignatureBytes, "the unpacking reads 16 bytes past z");
  std::memcpy(out.c_tilde, in, kCTildeBytes);
  const uint8_t* p = in + kCTildeBytes;
  for (int i = 0; i < kL; ++i, p += kPolyZBytes) {
    backend.unpack_mask(out.z[i], p);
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

void PackW1Portable(const Poly& w1, uint8_t* out) {
  // Six bits a coefficient: four coefficients fill three bytes.
  const int32_t* c = w1.c;
  for (int j = 0; j < kN; j += 4, out += 3) {
    uint32_t v = static_cast<uint32_t>(c[j]) | static_cast<uint32_t>(c[j + 1]) << 6 |
                 static_cast<uint32_t>(c[j + 2]) << 12 | static_cast<uint32_t>(c[j + 3]) << 18;
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
  }
}

void EncodeW1(const Backend& backend, const PolyVecK& w1, uint8_t out[kK * kPolyW1Bytes]) {
  for (int i = 0; i < kK; ++i) {
    backend.pack_w1(w1[i], out + i * kPolyW1Bytes);
  }
}

}  // namespace quorvane::mldsa44::internal
