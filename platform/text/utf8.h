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
//   kDrop     leaves it out;
//   kBlank    writes a blank in its place (a lone ESC loses its power, the rest of a sequence stays readable);
//   kEscape   writes it visibly escaped ("\n", "\r", "\t", "\x1b", "\u009b"), so a name in a line-oriented
//             report stays on its line and shows what it holds;
//   kStyles   keeps the colour and style sequences (CSI "ESC [ digits ; m") a program's own view is made of
//             and writes a blank for every other control: for a finished screen or line whose outside values
//             were made safe before, so that one that was not still cannot steer the terminal.
enum class Controls { kDrop, kBlank, kEscape, kStyles };

// TerminalSafe is the one sanitizer of outside text (file names, DIDs, key ids, document and peer fields)
// shown on a terminal or in a log line. It keeps the text but takes from it what would steer a terminal:
// C0 control characters, DEL and the C1 controls U+0080 to U+009F, as `controls` says. Bytes that are not
// UTF-8 become U+FFFD, so no byte a terminal could read as a C1 control survives. Files and JSON keep the
// bytes they hold: only what is shown passes through here.
std::string TerminalSafe(std::string_view text, Controls controls);

}  // namespace quorvane::text
