// A member's value exactly as it stands in a JSON text: for documents passed on whose bytes must survive
// (a signature sidecar inside a request), where a parse and a write would re-spell escapes and spacing.
#pragma once

#include <optional>
#include <string_view>

namespace quorvane::json {

// RawMember gives the text of the value that the binding would read into a record's field `key` from the
// top-level object `text`: keys matched exactly or without regard to ASCII case, a repeated key at its
// first place with its last value, and of several matching keys the last in that order. None when `text` is
// not an object or holds no such key. The scan only skips: for text that is not valid JSON the answer means
// nothing (but stays inside `text`).
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace quorvane::json
