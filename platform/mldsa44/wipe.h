// Wipe clears memory that held secrets in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <cstring>

namespace quorvane::mldsa44::internal {

inline void WipeBytes(void* p, size_t n) {
  std::memset(p, 0, n);
  // The empty asm "reads" the memory, so the memset above must happen.
  asm volatile("" : : "r"(p) : "memory");
}

template <class T>
void Wipe(T& value) {
  WipeBytes(&value, sizeof value);
}

}  // namespace quorvane::mldsa44::internal
