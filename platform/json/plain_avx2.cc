#include "platform/json/plain_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::json::detail {

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t PlainBlocksAvx2(const char* text, std::size_t size) {
  // A signed compare puts the bytes from 0x80 up below 0x20 as well: one test finds both.
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  std::size_t at = 0;
  for (; size - at >= 32; at += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
    const __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi8(space, v),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    if (!_mm256_testz_si256(bad, bad)) {
      break;
    }
  }
  return at;
}

#else
std::size_t PlainBlocksAvx2(const char*, std::size_t) { return 0; }
#endif

}  // namespace quorvane::json::detail
