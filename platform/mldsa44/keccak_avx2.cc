// Compiled with -mavx2; nothing here may run before CpuHasAvx2() said yes.
#include "platform/mldsa44/keccak.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "platform/mldsa44/keccak_f1600.h"

namespace quorvane::mldsa44::internal {
namespace {

struct Avx2Ops {
  using Lane = __m256i;
  static Lane Xor(Lane a, Lane b) { return _mm256_xor_si256(a, b); }
  static Lane AndNot(Lane a, Lane b) { return _mm256_andnot_si256(a, b); }
  static Lane Broadcast(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  template <int N>
  static Lane Rotl(Lane a) {
    if constexpr (N == 0) {
      return a;
    } else if constexpr (N == 8) {
      // A byte rotation is one shuffle.
      const __m256i kRot8 = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1,
                                             2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
      return _mm256_shuffle_epi8(a, kRot8);
    } else if constexpr (N == 56) {
      const __m256i kRot56 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2,
                                              3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
      return _mm256_shuffle_epi8(a, kRot56);
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(a, N), _mm256_srli_epi64(a, 64 - N));
    }
  }
};

// One state's lanes, for the permutation that runs beside the four-way one. Each file that permutes has its own
// lane types, local to it: code built here for AVX2, BMI1 and BMI2 must never stand in for another file's.
struct ScalarOps {
  using Lane = uint64_t;
  static Lane Xor(Lane a, Lane b) { return a ^ b; }
  static Lane AndNot(Lane a, Lane b) { return ~a & b; }
  static Lane Broadcast(uint64_t v) { return v; }
  template <int N>
  static Lane Rotl(Lane a) {
    if constexpr (N == 0) {
      return a;
    } else {
      return (a << N) | (a >> (64 - N));
    }
  }
};

}  // namespace

void KeccakF1600x4Avx2(uint64_t state[100]) {
  keccak::Permute<Avx2Ops>(*reinterpret_cast<__m256i(*)[25]>(state));
}

void KeccakF1600x4PlusOneAvx2(uint64_t four[100], uint64_t one[25]) {
  keccak::PermuteBoth<Avx2Ops, ScalarOps>(*reinterpret_cast<__m256i(*)[25]>(four),
                                          *reinterpret_cast<uint64_t(*)[25]>(one));
}

void ExtractLanesX4Avx2(const uint64_t state[100], size_t lanes, uint8_t* const out[4]) {
  size_t i = 0;
  // Four lanes of four streams are a 4x4 matrix of words; transposed, each row is one stream's.
  for (; i + 4 <= lanes; i += 4) {
    const auto* p = reinterpret_cast<const __m256i*>(state + 4 * i);
    __m256i a = _mm256_load_si256(p);
    __m256i b = _mm256_load_si256(p + 1);
    __m256i c = _mm256_load_si256(p + 2);
    __m256i d = _mm256_load_si256(p + 3);
    __m256i ab_even = _mm256_unpacklo_epi64(a, b);
    __m256i ab_odd = _mm256_unpackhi_epi64(a, b);
    __m256i cd_even = _mm256_unpacklo_epi64(c, d);
    __m256i cd_odd = _mm256_unpackhi_epi64(c, d);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + 8 * i), _mm256_permute2x128_si256(ab_even, cd_even, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + 8 * i), _mm256_permute2x128_si256(ab_odd, cd_odd, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + 8 * i), _mm256_permute2x128_si256(ab_even, cd_even, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + 8 * i), _mm256_permute2x128_si256(ab_odd, cd_odd, 0x31));
  }
  for (; i < lanes; ++i) {
    for (size_t k = 0; k < 4; ++k) {
      std::memcpy(out[k] + 8 * i, &state[4 * i + k], 8);
    }
  }
}

}  // namespace quorvane::mldsa44::internal

#else  // not x86-64: never selected, see CpuHasAvx2

namespace quorvane::mldsa44::internal {
void KeccakF1600x4Avx2(uint64_t*) {}
void ExtractLanesX4Avx2(const uint64_t*, size_t, uint8_t* const*) {}
void KeccakF1600x4PlusOneAvx2(uint64_t*, uint64_t*) {}
}  // namespace quorvane::mldsa44::internal

#endif
