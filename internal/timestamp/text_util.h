// Small text rules of this package: ASCII letter case (all that hex digests and the log's "not found" need),
// white space and cuts that keep UTF-8 characters whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace quorvane::timestamp::internal {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = LowerAscii(c);
  }
  return out;
}

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsAsciiSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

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
