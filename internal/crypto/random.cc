#include "internal/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "internal/crypto/openssl.h"

namespace quorvane::crypto {

errors::Status RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; large requests go in pieces.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return errors::Fail(OpenSslError("RAND_bytes"));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace quorvane::crypto
