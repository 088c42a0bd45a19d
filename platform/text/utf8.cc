/*
 * Cleans outside text in a single pass from left to right, writing into a new string. ASCII bytes
 * are judged one at a time, while any higher byte is first measured by Utf8SequenceLength and then
 * copied, replaced or treated as a control. Both kinds of control, single-byte and C1, end in the
 * same local function, so a mode treats them alike.
 */
#include "platform/text/utf8.h"

#include <fmt/format.h>

namespace quorvane::text {
namespace {

// StyleLength gives the length of the SGR sequence "ESC [ (digits|;|:)* m" at text[i], or 0.
std::size_t StyleLength(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size() || text[i + 1] != '[') {
    return 0;
  }
  for (std::size_t k = i + 2; k < text.size(); ++k) {
    const char c = text[k];
    if (c == 'm') {
      return k + 1 - i;
    }
    if (!(c >= '0' && c <= '9') && c != ';' && c != ':') {
      return 0;
    }
  }
  // The text ended before an "m", so an unfinished "ESC [ 31" does not count as a style.
  return 0;
}

void Escaped(std::string& out, std::uint32_t c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += c < 0x80 ? fmt::format("\\x{:02x}", c) : fmt::format("\\u{:04x}", c);
  }
}

}  // namespace

std::string TerminalSafe(std::string_view text, Controls controls) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  auto control = [&](std::uint32_t c) {
    if (controls == Controls::kEscape) {
      Escaped(out, c);
    } else if (controls != Controls::kDrop) {
      // kBlank and kStyles both come here.
      out += ' ';
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == 0x1B && controls == Controls::kStyles) {
        if (const std::size_t n = StyleLength(text, i); n > 0) {
          out.append(text.substr(i, n));
          i += n;
          continue;
        }
      }
      if (c < 0x20 || c == 0x7F) {
        control(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      // Skips one byte only, so the next is judged afresh: a cut-off "\xe2\x9c" gives two
      // replacements.
      ++i;
      continue;
    }
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      control(static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace quorvane::text
