// The vector forms follow W. Muła and D. Lemire, "Faster Base64 Encoding and Decoding Using AVX2
// Instructions" (ACM TOW 2018): a byte shuffle and two multiplies cut 3 bytes into four 6-bit values, and
// nibble lookups check and translate 32 characters at once.
#include "platform/text/base64_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::text::avx2 {

#if defined(__x86_64__)
namespace {

// Reshuffle turns the 12 input bytes of each 128-bit lane into four 32-bit words of 6-bit values.
__attribute__((target("avx2"))) __m256i Reshuffle(__m256i in) {
  // Word g of a lane takes bytes (b, a, c, b) of group g = (a, b, c).
  const __m256i shuffled = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,
                                                                   10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i t0 = _mm256_and_si256(shuffled, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(shuffled, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Translate maps 6-bit values to their characters: an offset per range, found by a small lookup.
__attribute__((target("avx2"))) __m256i Translate(__m256i values) {
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));                   // 52..63 give 1..12, the rest 0
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));  // 26.. add one
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t EncodeBlocks(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t done = 0;
  for (; n - done >= 28; done += 24, out += 32) {
    // Lane 0 holds bytes 0..15 and lane 1 bytes 12..27 of the step, so each lane starts with its 12 bytes.
    const __m256i block = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + done + 12),
                                              reinterpret_cast<const __m128i*>(in + done));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Translate(Reshuffle(block)));
  }
  return done;
}

__attribute__((target("avx2"))) std::size_t DecodeBlocks(const unsigned char* in, std::size_t n, std::uint8_t* out) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  std::size_t done = 0;
  for (; n - done >= 48; done += 32, out += 24) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (_mm256_testz_si256(lo, hi) == 0) {
      break;  // a byte outside the alphabet: the plain loop finds it
    }
    const __m256i eq_2f = _mm256_cmpeq_epi8(text, mask_2f);
    text = _mm256_add_epi8(text, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles)));
    // Four 6-bit values make 24 bits per word, packed to 12 bytes per lane and 24 in all.
    const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_shuffle_epi8(words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0,
                                                        6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    words = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), words);
  }
  return done;
}

#else  // not x86-64: never called, see HasAvx2
std::size_t EncodeBlocks(const std::uint8_t*, std::size_t, char*) { return 0; }
std::size_t DecodeBlocks(const unsigned char*, std::size_t, std::uint8_t*) { return 0; }
#endif

}  // namespace quorvane::text::avx2
