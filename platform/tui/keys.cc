#include "platform/tui/keys.h"

#include <utf8proc.h>

#include <charconv>
#include <optional>

namespace quorvane::tui {
namespace {

constexpr char kEsc = '\x1b';
// A CSI longer than this without its final byte is noise, not a key; it is dropped instead of held.
constexpr std::size_t kMaxSequence = 64;

// Step is the outcome of reading one key at a position: the bytes it took (0 when more bytes are
// needed), and the key, if those bytes name one the toolkit knows.
struct Step {
  std::size_t len = 0;
  std::optional<KeyMsg> key;
};

KeyMsg Named(std::string name) { return KeyMsg{std::move(name), {}, false}; }

std::optional<KeyMsg> ControlKey(unsigned char c) {
  switch (c) {
    case 0x00:
      return Named("ctrl+@");
    case 0x08:  // some terminals send BS for the backspace key
    case 0x7f:
      return Named("backspace");
    case 0x09:
      return Named("tab");
    case 0x0a:  // line feed comes from terminals and drivers that translate the return key
    case 0x0d:
      return Named("enter");
    case 0x1c:
      return Named("ctrl+\\");
    case 0x1d:
      return Named("ctrl+]");
    case 0x1e:
      return Named("ctrl+^");
    case 0x1f:
      return Named("ctrl+_");
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1a) {
    return Named(std::string("ctrl+") + static_cast<char>('a' + c - 1));
  }
  return std::nullopt;
}

// Utf8Length is the byte length a lead byte announces, or 0 for a byte that cannot start a character.
std::size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) {
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    return 4;
  }
  return 0;
}

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// RuneAt reads one printable character. Invalid bytes are taken one at a time and name no key, as do C1
// control characters: neither can be typed into a field.
Step RuneAt(std::string_view s, std::size_t pos) {
  auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    return {1, KeyMsg{std::string(1, static_cast<char>(lead)), {static_cast<char32_t>(lead)}, false}};
  }
  std::size_t need = Utf8Length(lead);
  if (need == 0) {
    return {1, std::nullopt};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) {
      return {0, std::nullopt};  // the rest of the character is still to come
    }
    if (!IsContinuation(static_cast<unsigned char>(s[pos + i]))) {
      return {1, std::nullopt};
    }
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                        static_cast<utf8proc_ssize_t>(need), &cp);
  if (n != static_cast<utf8proc_ssize_t>(need)) {
    return {1, std::nullopt};  // overlong form or surrogate
  }
  if (cp >= 0x80 && cp <= 0x9f) {
    return {need, std::nullopt};
  }
  return {need, KeyMsg{std::string(s.substr(pos, need)), {static_cast<char32_t>(cp)}, false}};
}

// PlainKeyAt reads one key that does not start with ESC.
Step PlainKeyAt(std::string_view s, std::size_t pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x20 || c == 0x7f) {
    return {1, ControlKey(c)};
  }
  return RuneAt(s, pos);
}

int ParamNumber(std::string_view p, int fallback) {
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) {
    return fallback;
  }
  return v;
}

// WithModifier prefixes a key name with the xterm modifier parameter (1 + shift 1, alt 2, ctrl 4).
std::optional<KeyMsg> WithModifier(std::string base, int modifier) {
  int bits = modifier - 1;
  if (bits < 0 || bits > 7) {
    bits = 0;
  }
  std::string name;
  if (bits & 4) {
    name += "ctrl+";
  }
  if (bits & 2) {
    name += "alt+";
  }
  if (bits & 1) {
    name += "shift+";
  }
  name += base;
  KeyMsg key = Named(std::move(name));
  key.alt = (bits & 2) != 0;
  return key;
}

std::optional<KeyMsg> LetterKey(char final, int modifier) {
  const char* base = nullptr;
  switch (final) {
    case 'A':
      base = "up";
      break;
    case 'B':
      base = "down";
      break;
    case 'C':
      base = "right";
      break;
    case 'D':
      base = "left";
      break;
    case 'H':
      base = "home";
      break;
    case 'F':
      base = "end";
      break;
    case 'P':
      base = "f1";
      break;
    case 'Q':
      base = "f2";
      break;
    case 'R':
      base = "f3";
      break;
    case 'S':
      base = "f4";
      break;
    default:
      return std::nullopt;
  }
  return WithModifier(base, modifier);
}

std::optional<KeyMsg> TildeKey(int code, int modifier) {
  const char* base = nullptr;
  switch (code) {
    case 1:
    case 7:
      base = "home";
      break;
    case 2:
      base = "insert";
      break;
    case 3:
      base = "delete";
      break;
    case 4:
    case 8:
      base = "end";
      break;
    case 5:
      base = "pgup";
      break;
    case 6:
      base = "pgdown";
      break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return WithModifier("f" + std::to_string(code - 10), modifier);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return WithModifier("f" + std::to_string(code - 11), modifier);
    case 23:
    case 24:
      return WithModifier("f" + std::to_string(code - 12), modifier);
    default:
      return std::nullopt;  // paste markers and codes no key of ours uses
  }
  return WithModifier(base, modifier);
}

// CsiKey names the sequence ESC [ params final; private forms ("<", "?", ...) name no key.
std::optional<KeyMsg> CsiKey(std::string_view params, char final) {
  if (final == 'Z' && params.empty()) {
    return Named("shift+tab");
  }
  if (!params.empty() && (params[0] < '0' || params[0] > '9')) {
    return std::nullopt;
  }
  std::string_view first = params;
  std::string_view second;
  if (auto semi = params.find(';'); semi != std::string_view::npos) {
    first = params.substr(0, semi);
    second = params.substr(semi + 1);
  }
  int modifier = ParamNumber(second, 1);
  if (final == '~') {
    return TildeKey(ParamNumber(first, 0), modifier);
  }
  if (!first.empty() && first != "1") {
    return std::nullopt;
  }
  return LetterKey(final, modifier);
}

bool InRange(char c, int lo, int hi) {
  auto u = static_cast<unsigned char>(c);
  return u >= lo && u <= hi;
}

Step EscapeAt(std::string_view s, std::size_t pos) {
  if (pos + 1 >= s.size()) {
    return {0, std::nullopt};
  }
  char next = s[pos + 1];
  if (next == '[') {
    std::size_t i = pos + 2;
    while (i < s.size() && InRange(s[i], 0x30, 0x3f)) {
      ++i;
    }
    std::size_t params_end = i;
    while (i < s.size() && InRange(s[i], 0x20, 0x2f)) {
      ++i;
    }
    if (i >= s.size()) {
      if (i - pos > kMaxSequence) {
        return {i - pos, std::nullopt};
      }
      return {0, std::nullopt};
    }
    if (!InRange(s[i], 0x40, 0x7e)) {
      // Not a sequence after all: Alt with "[", and the stray byte read on its own.
      KeyMsg key{"alt+[", {U'['}, true};
      return {2, key};
    }
    bool intermediates = params_end != i;
    std::optional<KeyMsg> key;
    if (!intermediates) {
      key = CsiKey(s.substr(pos + 2, params_end - pos - 2), s[i]);
    }
    return {i + 1 - pos, key};
  }
  if (next == 'O') {
    if (pos + 2 >= s.size()) {
      return {0, std::nullopt};
    }
    return {3, LetterKey(s[pos + 2], 1)};
  }
  if (next == kEsc) {
    // ESC ESC: the first is a lone Esc; the second starts over.
    return {1, Named("esc")};
  }
  Step inner = PlainKeyAt(s, pos + 1);
  if (inner.len == 0) {
    return inner;
  }
  if (inner.key) {
    inner.key->name = "alt+" + inner.key->name;
    inner.key->alt = true;
  }
  return {inner.len + 1, inner.key};
}

}  // namespace

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  held_.append(bytes);
  return Decode(false);
}

std::vector<KeyMsg> KeyDecoder::Flush() { return Decode(true); }

std::vector<KeyMsg> KeyDecoder::Decode(bool final) {
  std::vector<KeyMsg> keys;
  std::string_view s = held_;
  std::size_t pos = 0;
  while (pos < s.size()) {
    Step step = s[pos] == kEsc ? EscapeAt(s, pos) : PlainKeyAt(s, pos);
    if (step.len == 0) {
      if (!final) {
        break;
      }
      // Nothing more is coming: an ESC starts over as a lone Esc, a cut character is dropped.
      step = s[pos] == kEsc ? Step{1, Named("esc")} : Step{1, std::nullopt};
    }
    if (step.key) {
      keys.push_back(std::move(*step.key));
    }
    pos += step.len;
  }
  held_.erase(0, pos);
  return keys;
}

}  // namespace quorvane::tui
