// UTF-8 rules shared by the JSON reader and writers and by everything that shows outside text on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::text {

// Utf8SequenceLength gives the length (2-4) of the valid multi-byte sequence at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF included). s[i] must be >= 0x80.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// What TerminalSafe does with a control character.
enum class Controls { kDrop, kBlank };

// TerminalSafe keeps the text but takes from it what would steer a terminal: C0 control characters, DEL and
// the C1 controls U+0080 to U+009F are dropped or become blanks (a lone ESC loses its power, the rest of a
// sequence stays readable). Bytes that are not UTF-8 become U+FFFD, so no byte a terminal could read as a
// C1 control survives.
std::string TerminalSafe(std::string_view text, Controls controls);

}  // namespace quorvane::text
