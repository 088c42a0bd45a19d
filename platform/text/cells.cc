#include "platform/text/cells.h"

#include <utf8proc.h>

#include <vector>

namespace quorvane::text {
namespace {

constexpr char kEsc = '\x1b';

enum class UnitKind { kEscape, kBlank, kHyphen, kNewline, kChar };

// Unit is the smallest piece the wrapper moves: one character, one invalid byte or one escape sequence.
struct Unit {
  std::size_t len = 1;
  int width = 0;
  UnitKind kind = UnitKind::kChar;
};

Unit NextUnit(std::string_view s, std::size_t pos) {
  char c = s[pos];
  if (c == kEsc) {
    return {EscapeLength(s, pos), 0, UnitKind::kEscape};
  }
  if (c == '\n') {
    return {1, 0, UnitKind::kNewline};
  }
  if (c == ' ') {
    return {1, 1, UnitKind::kBlank};
  }
  if (c == '-') {
    return {1, 1, UnitKind::kHyphen};
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                        static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) {
    return {1, 1, UnitKind::kChar};
  }
  return {static_cast<std::size_t>(n), utf8proc_charwidth(cp), UnitKind::kChar};
}

bool InRange(char c, int lo, int hi) {
  auto u = static_cast<unsigned char>(c);
  return u >= lo && u <= hi;
}

// Piece is a word or a run of blanks within one line.
struct Piece {
  std::string_view text;
  int width = 0;
  bool blank = false;
};

// SplitLine cuts one line (no "\n") into words and blank runs; a hyphen that follows a character other than a
// hyphen and precedes one ends its word, so "well-known" may break but "-o" and "--help" stay whole.
std::vector<Piece> SplitLine(std::string_view line) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  int width = 0;
  bool blank = false;
  bool any = false;
  bool after_char = false;  // the word so far ends in a visible character that is not a hyphen
  auto flush = [&](std::size_t end) {
    if (end > start) {
      pieces.push_back({line.substr(start, end - start), width, blank});
    }
    start = end;
    width = 0;
    any = false;
    after_char = false;
  };
  for (std::size_t i = 0; i < line.size();) {
    Unit u = NextUnit(line, i);
    bool is_blank = u.kind == UnitKind::kBlank;
    if (any && is_blank != blank) {
      flush(i);
    }
    blank = is_blank;
    any = true;
    width += u.width;
    std::size_t next = i + u.len;
    if (u.kind == UnitKind::kHyphen) {
      bool breaks = after_char && next < line.size() && line[next] != '-' && line[next] != ' ';
      after_char = false;
      if (breaks) {
        i = next;
        flush(i);
        continue;
      }
    } else if (u.kind == UnitKind::kChar && u.width > 0) {
      after_char = true;
    }
    i = next;
  }
  flush(line.size());
  return pieces;
}

class LineWriter {
 public:
  explicit LineWriter(int width) : width_(width) {}

  void WrapLine(std::string_view line) {
    std::vector<Piece> pieces = SplitLine(line);
    std::string_view pending;  // blanks since the last word
    int pending_width = 0;
    bool has_word = false;
    for (const Piece& p : pieces) {
      if (p.blank) {
        pending = p.text;
        pending_width = p.width;
        continue;
      }
      if (!has_word && pending_width + p.width <= width_) {
        // Leading blanks are the line's own indentation; they stay when the first word fits beside them.
        cur_.append(pending);
        cur_.append(p.text);
        cur_width_ = pending_width + p.width;
      } else if (has_word && cur_width_ + pending_width + p.width <= width_) {
        cur_.append(pending);
        cur_.append(p.text);
        cur_width_ += pending_width + p.width;
      } else {
        if (has_word) {
          Emit();
        }
        PlaceCut(p);
      }
      has_word = true;
      pending = {};
      pending_width = 0;
    }
    if (cur_width_ + pending_width <= width_) {
      cur_.append(pending);
    }
    Emit();
  }

  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  // PlaceCut starts a line with the word, first emitting as many full-width slices as it needs.
  void PlaceCut(const Piece& word) {
    std::string_view rest = word.text;
    int rest_width = word.width;
    while (rest_width > width_) {
      std::size_t i = 0;
      int taken = 0;
      while (i < rest.size()) {
        Unit u = NextUnit(rest, i);
        if (taken > 0 && taken + u.width > width_) {
          break;
        }
        taken += u.width;
        i += u.len;
      }
      cur_.append(rest.substr(0, i));
      Emit();
      rest.remove_prefix(i);
      rest_width -= taken;
    }
    cur_.append(rest);
    cur_width_ = rest_width;
  }

  void Emit() {
    lines_.push_back(std::move(cur_));
    cur_.clear();
    cur_width_ = 0;
  }

  int width_;
  std::vector<std::string> lines_;
  std::string cur_;
  int cur_width_ = 0;
};

}  // namespace

std::size_t EscapeLength(std::string_view s, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i >= s.size()) {
    return 1;
  }
  char kind = s[i];
  if (kind == '[') {
    // CSI: parameter and intermediate bytes, then one final byte.
    for (++i; i < s.size(); ++i) {
      if (InRange(s[i], 0x40, 0x7e)) {
        return i + 1 - pos;
      }
      if (!InRange(s[i], 0x20, 0x3f)) {
        return i - pos;  // malformed: the sequence ends before the stray byte
      }
    }
    return s.size() - pos;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // OSC and the other string sequences end with BEL or ST (ESC \).
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\x07') {
        return i + 1 - pos;
      }
      if (s[i] == kEsc) {
        return (i + 1 < s.size() && s[i + 1] == '\\') ? i + 2 - pos : i - pos;
      }
    }
    return s.size() - pos;
  }
  // ESC, intermediate bytes, final byte ("\x1b(B", "\x1b7").
  while (i < s.size() && InRange(s[i], 0x20, 0x2f)) {
    ++i;
  }
  if (i < s.size() && InRange(s[i], 0x30, 0x7e)) {
    return i + 1 - pos;
  }
  return i - pos;
}

int CellWidth(std::string_view s) {
  int width = 0;
  for (std::size_t i = 0; i < s.size();) {
    Unit u = NextUnit(s, i);
    width += u.width;
    i += u.len;
  }
  return width;
}

std::vector<std::string> WrapCellLines(std::string_view s, int width) {
  LineWriter w(width < 1 ? 1 : width);
  // Walk by units so that a line feed inside an escape sequence does not split a line.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    Unit u = NextUnit(s, i);
    if (u.kind == UnitKind::kNewline) {
      w.WrapLine(s.substr(start, i - start));
      start = i + 1;
    }
    i += u.len;
  }
  w.WrapLine(s.substr(start));
  return w.Take();
}

std::string WrapCells(std::string_view s, int width) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  bool first = true;
  for (const std::string& line : WrapCellLines(s, width)) {
    if (!first) {
      out += '\n';
    }
    first = false;
    out += line;
  }
  return out;
}

}  // namespace quorvane::text
