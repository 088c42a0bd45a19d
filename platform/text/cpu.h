// What the processor this runs on offers beyond the baseline the build targets, for code with a faster path.
#pragma once

namespace quorvane::text {

// HasAvx2 tells whether functions built for AVX2 may run here; never on a processor of another family.
#if defined(__x86_64__)
inline bool HasAvx2() {
  // The detection is run here as well: a first call may come from a static constructor, before the
  // runtime's own.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// HasPopcnt, HasBmi1 and HasBmi2 tell the same of functions built for POPCNT, for BMI1 (and-not, bit fields) and
// for BMI2 (rotations and shifts that keep their source and the flags).
inline bool HasPopcnt() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return has;
}
inline bool HasBmi1() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") != 0;
  }();
  return has;
}
inline bool HasBmi2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return has;
}
#else
inline bool HasAvx2() { return false; }
inline bool HasPopcnt() { return false; }
inline bool HasBmi1() { return false; }
inline bool HasBmi2() { return false; }
#endif

}  // namespace quorvane::text
