// Compiled with -mbmi and -mbmi2; nothing here may run before CpuHasBmi() said yes.
#include "platform/mldsa44/keccak.h"

#if defined(__x86_64__)

#include <bit>

#include "platform/mldsa44/keccak_f1600.h"

namespace quorvane::mldsa44::internal {
namespace {

// The lanes of keccak.cc; with BMI1 each ~a & b of chi is one instruction instead of three, and with BMI2 a
// rotation leaves its source as it was, so no copy is made of a lane still needed.
struct BmiOps {
  using Lane = uint64_t;
  static Lane Xor(Lane a, Lane b) { return a ^ b; }
  static Lane AndNot(Lane a, Lane b) { return ~a & b; }
  static Lane Broadcast(uint64_t v) { return v; }
  template <int N>
  static Lane Rotl(Lane a) {
    if constexpr (N == 0) {
      return a;
    } else {
      return std::rotl(a, N);
    }
  }
};

}  // namespace

void KeccakF1600Bmi(uint64_t state[25]) { keccak::Permute<BmiOps>(*reinterpret_cast<uint64_t(*)[25]>(state)); }

}  // namespace quorvane::mldsa44::internal

#else  // not x86-64: never selected, see CpuHasBmi

namespace quorvane::mldsa44::internal {
void KeccakF1600Bmi(uint64_t*) {}
}  // namespace quorvane::mldsa44::internal

#endif
