// Base58btc, the Bitcoin alphabet, as multibase texts with the prefix "z" use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::multibase {

// EncodeBase58 reads the bytes as one big-endian number written in base 58, with one "1" per leading zero
// byte. Empty input gives empty text.
std::string EncodeBase58(std::span<const std::uint8_t> data);

// DecodeBase58 is the inverse: "empty base58btc string" for empty text, "invalid base58btc character %q"
// (the character in single quotes) for anything outside the alphabet.
errors::Result<std::vector<std::uint8_t>> DecodeBase58(std::string_view text);

}  // namespace quorvane::multibase
