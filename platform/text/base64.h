// Base64 of RFC 4648: the standard and the URL-safe alphabet, with or without "=" padding.
//
// Decoding skips carriage returns and line feeds anywhere (so wrapped text reads as one), refuses any other
// byte outside the alphabet and wrong padding, and tolerates non-zero bits after the last full byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

enum class Base64 {
  kStd,     // "+/" with padding
  kRawStd,  // "+/" without padding
  kUrl,     // "-_" with padding
  kRawUrl,  // "-_" without padding
};

std::string Base64Encode(std::span<const std::uint8_t> data, Base64 encoding = Base64::kStd);
inline std::string Base64Encode(std::string_view data, Base64 encoding = Base64::kStd) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), encoding);
}
// Base64Append appends the encoding of data to out: what Base64Encode gives, without a string of its own.
// data must not lie in out, which may move as it grows.
void Base64Append(std::string& out, std::span<const std::uint8_t> data, Base64 encoding = Base64::kStd);
inline void Base64Append(std::string& out, std::string_view data, Base64 encoding = Base64::kStd) {
  Base64Append(out, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), encoding);
}

// Base64DecodeError names the input byte where decoding broke.
struct Base64DecodeError {
  std::size_t offset = 0;
  // Text is "illegal base64 data at input byte N".
  std::string Text() const;
};

std::expected<std::vector<std::uint8_t>, Base64DecodeError> Base64Decode(std::string_view text,
                                                                         Base64 encoding = Base64::kStd);

}  // namespace quorvane::text
