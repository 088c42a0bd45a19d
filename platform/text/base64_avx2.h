// The inner loops of base64 with AVX2 (32 characters a step), for Base64Decode and the encryptor's streaming
// base64, where text::HasAvx2 says the processor has it. Both stop where the plain loops must take over: at
// the end of whole blocks, and for decoding at the first block that holds anything but characters of the
// standard alphabet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::text::avx2 {

// EncodeBlocks encodes whole 24-byte blocks of `in` while at least 28 bytes are left (a step reads 4 bytes
// beyond its block) and gives how many bytes it took; out receives 4 characters per 3 bytes.
std::size_t EncodeBlocks(const std::uint8_t* in, std::size_t n, char* out);

// DecodeBlocks decodes whole 32-character blocks of alphabet characters while at least 48 characters are
// left (a step writes 32 bytes, of which 24 count) and gives how many characters it took.
std::size_t DecodeBlocks(const unsigned char* in, std::size_t n, std::uint8_t* out);

}  // namespace quorvane::text::avx2
