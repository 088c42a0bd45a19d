// Bytes from the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "platform/errors/errors.h"

namespace quorvane::crypto {

// RandomBytes fills `out`; it fails only when the generator cannot be seeded.
errors::Status RandomBytes(std::span<std::uint8_t> out);

}  // namespace quorvane::crypto
