// The check of a long string literal's content with AVX2, 32 bytes at a time; used by PlainStringContent
// where the processor has it (text::HasAvx2).
#pragma once

#include <cstddef>

namespace quorvane::json::detail {

// PlainBlocksAvx2 gives the length of the longest run of whole 32-byte blocks at the start of `text` whose
// bytes all lie from 0x20 to 0x7F and none is a quote or a backslash; a multiple of 32.
std::size_t PlainBlocksAvx2(const char* text, std::size_t size);

}  // namespace quorvane::json::detail
