/*
 * Turns style settings into terminal bytes. The setters change a copy of the Style, keeping
 * colours parsed and sizes at 0 or above, so Render can rely on both. Render works from the inside
 * out: it cleans the text, wraps or splits it into lines, pads and paints each line, puts the
 * border around them and adds margins last. The order matters, since padding takes the text's
 * colours while border and margins do not. Truncate and PadRight measure in cells too, as Render
 * does.
 */
#include "platform/tui/style.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "platform/text/cells.h"
#include "platform/text/hex.h"

namespace quorvane::tui {
namespace {

constexpr char kEscape = '\x1b';

// The check matters because a negative count cast to size_t would be huge; PadRight passes one
// when its text is already too wide.
std::string Blanks(int n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

void AppendColor(std::string& codes, int kind, const Rgb& c) {
  if (!codes.empty()) {
    codes += ';';
  }
  codes += std::to_string(kind) + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
}

void AppendCode(std::string& codes, std::string_view code) {
  if (!codes.empty()) {
    codes += ';';
  }
  codes += code;
}

bool IsReset(std::string_view esc) { return esc == "\x1b[0m" || esc == "\x1b[m"; }

// Reapply puts `sgr` back after every reset inside `line`, so that text styled by an inner Render does not
// switch off the outer style for the rest of the line.
std::string Reapply(std::string_view line, std::string_view sgr) {
  std::string out;
  out.reserve(line.size() + sgr.size() * 2);
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != kEscape) {
      out += line[i++];
      continue;
    }
    std::size_t len = text::EscapeLength(line, i);
    std::string_view esc = line.substr(i, len);
    out.append(esc);
    if (IsReset(esc)) {
      out.append(sgr);
    }
    i += len;
  }
  return out;
}

// The result has at least one line: "" gives one empty line, and "a\n" gives "a" and an empty one.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// A tab moves to the next tab stop, so its width depends on the column; a fixed number of blanks
// keeps the measured width true.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += "    ";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Rgb> ParseColor(std::string_view hex) {
  if (hex.empty() || hex[0] != '#') {
    return std::nullopt;
  }
  hex.remove_prefix(1);
  int d[6];
  if (hex.size() == 3) {
    for (int i = 0; i < 3; ++i) {
      // Each short digit counts twice: "#0f8" gives 0, 0, 15, 15, 8, 8, and so the colour 0, 255,
      // 136.
      d[2 * i] = d[2 * i + 1] = text::HexDigitValue(hex[i]);
    }
  } else if (hex.size() == 6) {
    for (int i = 0; i < 6; ++i) {
      d[i] = text::HexDigitValue(hex[i]);
    }
  } else {
    return std::nullopt;
  }
  // One bad digit refuses the whole colour, before a negative value can reach the sums below.
  if (std::any_of(std::begin(d), std::end(d), [](int v) { return v < 0; })) {
    return std::nullopt;
  }
  return Rgb{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
             static_cast<std::uint8_t>(d[4] * 16 + d[5])};
}

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Faint(bool on) const {
  Style s = *this;
  s.faint_ = on;
  return s;
}
Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::Underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::Foreground(std::string_view hex) const {
  Style s = *this;
  // Unreadable text also clears a colour set earlier in the chain.
  s.fg_ = ParseColor(hex);
  return s;
}
Style Style::Background(std::string_view hex) const {
  Style s = *this;
  s.bg_ = ParseColor(hex);
  return s;
}
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  // Negative sizes become 0, so the loops and width sums in Render need no check of their own.
  s.pad_top_ = std::max(top, 0);
  s.pad_right_ = std::max(right, 0);
  s.pad_bottom_ = std::max(bottom, 0);
  s.pad_left_ = std::max(left, 0);
  return s;
}
Style Style::PaddingTop(int n) const { return Padding(n, pad_right_, pad_bottom_, pad_left_); }
Style Style::PaddingRight(int n) const { return Padding(pad_top_, n, pad_bottom_, pad_left_); }
Style Style::PaddingBottom(int n) const { return Padding(pad_top_, pad_right_, n, pad_left_); }
Style Style::PaddingLeft(int n) const { return Padding(pad_top_, pad_right_, pad_bottom_, n); }
Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.margin_top_ = std::max(top, 0);
  s.margin_right_ = std::max(right, 0);
  s.margin_bottom_ = std::max(bottom, 0);
  s.margin_left_ = std::max(left, 0);
  return s;
}
Style Style::MarginTop(int n) const { return Margin(n, margin_right_, margin_bottom_, margin_left_); }
Style Style::MarginRight(int n) const { return Margin(margin_top_, n, margin_bottom_, margin_left_); }
Style Style::MarginBottom(int n) const { return Margin(margin_top_, margin_right_, n, margin_left_); }
Style Style::MarginLeft(int n) const { return Margin(margin_top_, margin_right_, margin_bottom_, n); }
Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(cells, 0);
  return s;
}
Style Style::Align(Alignment a) const {
  Style s = *this;
  s.align_ = a;
  return s;
}
Style Style::Border(const BorderChars& chars) const {
  Style s = *this;
  s.border_ = chars;
  return s;
}
Style Style::BorderForeground(std::string_view hex) const {
  Style s = *this;
  s.border_fg_ = ParseColor(hex);
  return s;
}

std::string Style::Sgr() const {
  std::string codes;
  if (bold_) {
    AppendCode(codes, "1");
  }
  if (faint_) {
    AppendCode(codes, "2");
  }
  if (italic_) {
    AppendCode(codes, "3");
  }
  if (underline_) {
    AppendCode(codes, "4");
  }
  if (reverse_) {
    AppendCode(codes, "7");
  }
  if (fg_) {
    AppendColor(codes, 38, *fg_);
  }
  if (bg_) {
    AppendColor(codes, 48, *bg_);
  }
  return codes.empty() ? std::string() : "\x1b[" + codes + "m";
}

// Margins are left out, because Render adds them around finished lines; a border colour without a
// border does not count either.
bool Style::NeedsBlock() const {
  return width_ > 0 || pad_top_ > 0 || pad_right_ > 0 || pad_bottom_ > 0 || pad_left_ > 0 || border_ || bg_ ||
         align_ != Alignment::kLeft;
}

std::string Style::Render(std::string_view input) const {
  const std::string sgr = Sgr();
  const bool block = NeedsBlock();
  const bool margins = margin_top_ > 0 || margin_right_ > 0 || margin_bottom_ > 0 || margin_left_ > 0;
  if (sgr.empty() && !block && !margins) {
    return std::string(input);
  }
  std::string cleaned = Clean(input);
  std::vector<std::string> lines;
  int inner = 0;
  if (width_ > 0) {
    // Width 10 with 2 cells of padding on each side leaves 6 for the text. At least 1 is kept, so
    // width 3 with the same padding gives a block of 5 cells.
    inner = std::max(width_ - pad_left_ - pad_right_, 1);
    lines = text::WrapCellLines(cleaned, inner);
  } else {
    lines = SplitLines(cleaned);
    for (const std::string& l : lines) {
      inner = std::max(inner, text::CellWidth(l));
    }
  }

  // An empty line stays free of escape sequences; a padded one holds blanks, and so shows the
  // background.
  auto paint = [&](const std::string& body) {
    if (sgr.empty() || body.empty()) {
      return body;
    }
    return sgr + Reapply(body, sgr) + std::string(kReset);
  };

  std::vector<std::string> out;
  out.reserve(lines.size() + pad_top_ + pad_bottom_ + 2);
  const std::string blank_line = block ? Blanks(pad_left_ + inner + pad_right_) : std::string();
  for (int i = 0; i < pad_top_; ++i) {
    out.push_back(paint(blank_line));
  }
  for (const std::string& line : lines) {
    if (!block) {
      out.push_back(paint(line));
      continue;
    }
    // With 5 cells to fill, centring puts 2 on the left and 3 on the right. A line wider than the
    // block gets no fill.
    int fill = std::max(inner - text::CellWidth(line), 0);
    int left = 0;
    if (align_ == Alignment::kRight) {
      left = fill;
    } else if (align_ == Alignment::kCenter) {
      left = fill / 2;
    }
    // The blanks are joined on before painting, so the background reaches across padding and fill.
    out.push_back(paint(Blanks(pad_left_ + left) + line + Blanks(fill - left + pad_right_)));
  }
  for (int i = 0; i < pad_bottom_; ++i) {
    out.push_back(paint(blank_line));
  }

  if (border_) {
    std::string bsgr;
    if (border_fg_) {
      std::string codes;
      AppendColor(codes, 38, *border_fg_);
      bsgr = "\x1b[" + codes + "m";
    }
    // Frame pieces get their own sequence and reset, so the text's colours do not reach them.
    auto edge = [&](std::string s) { return bsgr.empty() ? s : bsgr + s + std::string(kReset); };
    int span = pad_left_ + inner + pad_right_;
    std::string horizontal;
    for (int i = 0; i < span; ++i) {
      horizontal += border_->horizontal;
    }
    std::string side = edge(std::string(border_->vertical));
    // Sides go on before the top and bottom edges are added, since those bring their own corners.
    for (std::string& l : out) {
      l = side + l + side;
    }
    out.insert(out.begin(), edge(std::string(border_->top_left) + horizontal + std::string(border_->top_right)));
    out.push_back(edge(std::string(border_->bottom_left) + horizontal + std::string(border_->bottom_right)));
  }

  std::string result;
  for (int i = 0; i < margin_top_; ++i) {
    result += '\n';
  }
  // Line ends go between lines only, so without a bottom margin none follows the last line.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      result += '\n';
    }
    result += Blanks(margin_left_);
    result += out[i];
    result += Blanks(margin_right_);
  }
  for (int i = 0; i < margin_bottom_; ++i) {
    result += '\n';
  }
  return result;
}

std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (text::CellWidth(s) <= width) {
    return std::string(s);
  }
  if (width <= 0) {
    return std::string();
  }
  int tail_width = text::CellWidth(tail);
  // A tail that does not fit is dropped whole, so the result stays within the width.
  if (tail_width > width) {
    tail = {};
    tail_width = 0;
  }
  const int room = width - tail_width;
  std::string out;
  bool styled = false;
  int taken = 0;
  // Escape sequences cost nothing, so those right after the last fitting character are still
  // copied; the first character that would go over ends the loop. With room 5, three characters of
  // 2 cells each stop at 4.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == kEscape) {
      std::size_t len = text::EscapeLength(s, i);
      out.append(s.substr(i, len));
      styled = true;
      i += len;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that is not valid UTF-8 is copied as it is and counted as one cell, so the loop moves
    // on.
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    int w = n > 0 ? utf8proc_charwidth(cp) : 1;
    if (taken + w > room) {
      break;
    }
    out.append(s.substr(i, len));
    taken += w;
    i += len;
  }
  out.append(tail);
  // The cut may have dropped the sequence that ended the style, which would otherwise run on into
  // later output.
  if (styled) {
    out.append(kReset);
  }
  return out;
}

std::string PadRight(std::string_view s, int width) { return std::string(s) + Blanks(width - text::CellWidth(s)); }

}  // namespace quorvane::tui
