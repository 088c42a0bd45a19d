// HKDF with SHA-256 (RFC 5869), extract and expand in one call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::crypto {

// HkdfSha256 derives `length` bytes (at most 255 * 32) from the input keying material, salt and info. Any of
// the three may be empty; an empty salt stands for 32 zero bytes, the default salt of RFC 5869.
errors::Result<std::vector<std::uint8_t>> HkdfSha256(std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info, std::size_t length);

}  // namespace quorvane::crypto
