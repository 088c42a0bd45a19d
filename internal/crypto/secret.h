// Fixed-size secret bytes that are wiped when they go out of scope.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::crypto {

// Copying is allowed, and each copy wipes its own bytes when destroyed. A span taken from an
// object points into it and must not outlive it.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), N); }

  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_span() { return bytes_; }

  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how long
  // a matching prefix is.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace quorvane::crypto
