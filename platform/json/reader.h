// The one JSON reader of the system.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/json/value.h"

namespace quorvane::json {

// Deeper nesting than this is refused: writing and freeing a value recurse once per level, and a thread's
// stack (smaller still under the sanitizers) must hold them. No document of the system nests past a dozen.
inline constexpr std::size_t kMaxDepth = 1000;

// Parse reads one JSON value. Numbers keep their literal text, members keep their order (a repeated key keeps
// its first place and its last value), bytes that are not UTF-8 and lone surrogate escapes become U+FFFD.
// Malformed input gives one line naming the line and column.
errors::Result<Value> Parse(std::string_view text);

// ParseTaking reads a text as Parse does, taking its buffer over: a long string that reads as itself (no
// escapes, only whole UTF-8 sequences) becomes its value in that same buffer instead of a copy. For a text
// that is mostly one such string, as a body holding a long name is.
errors::Result<Value> ParseTaking(std::string text);

// ParseFirst reads the first JSON value of `text` as Parse does and ignores whatever follows it, as a
// decoder reading one value from a stream would: a token's claims followed by padding, or a document
// followed by junk, read as the value alone. Text that is cut off inside the value still fails.
errors::Result<Value> ParseFirst(std::string_view text);

namespace detail {
// ParseCutting is Parse with string values of `cut_from` bytes or more (at least 1) read apart from the
// parser, as Parse reads long ones: for the tests and fuzz targets that hold the two readings together.
errors::Result<Value> ParseCutting(std::string_view text, std::size_t cut_from);
// ParseTakingCutting is ParseTaking with such strings of `cut_from` bytes or more.
errors::Result<Value> ParseTakingCutting(std::string text, std::size_t cut_from);
}  // namespace detail

}  // namespace quorvane::json
