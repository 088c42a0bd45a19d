// The standard alphabet's bulk decoding with AVX2, for processors that have it: 32 symbols at a time, at
// several times the speed of a table look-up per symbol. Used by Base64Decode only,
// where HasAvx2 says the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::text::detail {

// DecodeStdBlocksAvx2 decodes whole blocks of 32 symbols of the standard alphabet from `in`, stopping before
// the first block that holds anything else (a line break, padding, a foreign byte) and while fewer than 64
// bytes of `in` are left. It writes 24 bytes a block to `out` and may write 8 bytes past them, which the
// caller leaves room for. Returns the symbols consumed, always a multiple of 32.
std::size_t DecodeStdBlocksAvx2(const unsigned char* in, std::size_t size, std::uint8_t* out);

}  // namespace quorvane::text::detail
