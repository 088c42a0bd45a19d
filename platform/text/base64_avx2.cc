#include "platform/text/base64_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::text::detail {

// Each symbol is classified by its two nibbles: a byte is of the alphabet exactly when the bit sets that
// its low and its high nibble select share no bit. The high nibble (and "/" apart) then gives the offset
// that turns the symbol into its six bits; multiply-adds pack four six-bit values into three bytes.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t DecodeStdBlocksAvx2(const unsigned char* in, std::size_t size,
                                                                 std::uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);

  std::size_t at = 0;
  while (size - at >= 64) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) {
      break;
    }
    const __m256i is_slash = _mm256_cmpeq_epi8(str, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    str = _mm256_add_epi8(str, roll);
    __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(str, pack_pairs), pack_quads);
    packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    out += 24;
    at += 32;
  }
  return at;
}

#else
std::size_t DecodeStdBlocksAvx2(const unsigned char*, std::size_t, std::uint8_t*) { return 0; }
#endif

}  // namespace quorvane::text::detail
