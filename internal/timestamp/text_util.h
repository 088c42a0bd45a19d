// Cuts of outside text that keep UTF-8 characters whole.
#pragma once

#include <string_view>

#include "platform/text/utf8.h"

namespace quorvane::timestamp::internal {

// CutAtCharacter gives at most `max` bytes of s without splitting a UTF-8 sequence; a byte that is not UTF-8
// counts as a character of its own.
inline std::string_view CutAtCharacter(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t n = 1;
    if (static_cast<unsigned char>(s[end]) >= 0x80) {
      n = text::Utf8SequenceLength(s, end);
      n = n == 0 ? 1 : n;
    }
    if (end + n > max) {
      break;
    }
    end += n;
  }
  return s.substr(0, end);
}

}  // namespace quorvane::timestamp::internal
