// Styles: how a piece of text is drawn. A Style is a value built by chaining (each call gives a changed
// copy) and applied with Render:
//
//   const auto kTitle = tui::Style().Bold().Foreground("#FFFFFF").Background("#5B2D8E").Padding(0, 2);
//   out += kTitle.Render(" Quorvane Sign ");
//
// Everything is measured in terminal cells: wide characters take two, escape sequences already in the
// text (from an inner Render) none. Render works line by line so that every line carries its own colours
// and a line erase at its end cannot smear them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::tui {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// ParseColor reads "#RRGGBB" or "#RGB" (either case), or gives nothing.
std::optional<Rgb> ParseColor(std::string_view hex);

enum class Alignment { kLeft, kCenter, kRight };

// BorderChars are the pieces of a frame, each one cell wide.
struct BorderChars {
  std::string_view top_left, top_right, bottom_left, bottom_right, horizontal, vertical;
};
inline constexpr BorderChars kRoundedBorder{"╭", "╮", "╰", "╯", "─", "│"};
inline constexpr BorderChars kNormalBorder{"┌", "┐", "└", "┘", "─", "│"};

class Style {
 public:
  // Text attributes. Colours are "#RRGGBB" or "#RGB"; anything else leaves the colour unset.
  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;
  Style Foreground(std::string_view hex) const;
  Style Background(std::string_view hex) const;

  // Padding lies inside the background and the border: lines above and below, cells left and right.
  // The one-, two- and four-value forms are those of CSS (all; vertical, horizontal; top, right, bottom,
  // left).
  Style Padding(int all) const { return Padding(all, all, all, all); }
  Style Padding(int vertical, int horizontal) const { return Padding(vertical, horizontal, vertical, horizontal); }
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;

  // Margins lie outside everything and are never coloured: a margin line above or below is an empty line,
  // a margin left or right is blanks.
  Style Margin(int all) const { return Margin(all, all, all, all); }
  Style Margin(int vertical, int horizontal) const { return Margin(vertical, horizontal, vertical, horizontal); }
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginTop(int n) const;
  Style MarginRight(int n) const;
  Style MarginBottom(int n) const;
  Style MarginLeft(int n) const;

  // Width fixes the block's width in cells, padding included, border and margins not: longer lines wrap
  // (between words where they can), shorter ones are filled. 0 means as wide as the widest line.
  Style Width(int cells) const;
  // Align places each line within the block's width.
  Style Align(Alignment a) const;

  // Border draws a frame around the padded block, in its own colour.
  Style Border(const BorderChars& chars) const;
  Style BorderForeground(std::string_view hex) const;

  // Render draws `text` with this style. A style with nothing set gives the text unchanged. Tabs become four
  // blanks, "\r" is dropped. When the style needs a block (a width, padding, a border, a background or an
  // alignment other than left) every line is filled out to the block's width.
  std::string Render(std::string_view text) const;

  // Sgr is the escape sequence that switches this style's attributes on, "" when there are none.
  std::string Sgr() const;

 private:
  bool NeedsBlock() const;

  bool bold_ = false;
  bool faint_ = false;
  bool italic_ = false;
  bool underline_ = false;
  bool reverse_ = false;
  std::optional<Rgb> fg_;
  std::optional<Rgb> bg_;
  int pad_top_ = 0, pad_right_ = 0, pad_bottom_ = 0, pad_left_ = 0;
  int margin_top_ = 0, margin_right_ = 0, margin_bottom_ = 0, margin_left_ = 0;
  int width_ = 0;
  Alignment align_ = Alignment::kLeft;
  std::optional<BorderChars> border_;
  std::optional<Rgb> border_fg_;
};

// kReset switches every attribute off.
inline constexpr std::string_view kReset = "\x1b[0m";

// Truncate cuts `s` to at most `width` cells, putting `tail` (e.g. "…") at the end when it cuts; escape
// sequences are kept whole and cost nothing, and a cut text that had any ends with kReset.
std::string Truncate(std::string_view s, int width, std::string_view tail = "");

// PadRight fills `s` with blanks up to `width` cells; a wider text is left as it is.
std::string PadRight(std::string_view s, int width);

}  // namespace quorvane::tui
