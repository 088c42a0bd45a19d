// Word wrapping and width rules of the full-screen interfaces.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::console {

// Width is the terminal width in use: 80 when `width` is below 1 (not known yet), else `width`, however
// narrow: text wrapped for a wider screen would be cut at its edge.
int Width(int width);

// Inset is the text width inside a frame: Width(width) less `amount`, but at least 1.
int Inset(int width, int amount);

// WrapIndent wraps `text` to Width(width) less the prefix's length in bytes (at least one cell), counting
// terminal cells, and puts `prefix` in front of every line, empty ones included. Lines are joined with "\n",
// with none after the last; empty text stays empty.
std::string WrapIndent(std::string_view text, int width, std::string_view prefix);

// WrapHanging wraps a message for a column that starts `indent` (its length in bytes) into a window of
// Width(width) cells, beside a mark of `hang` cells on the first line: the first line holds at most the
// usable width (Width less the indent, at least 1) less `hang` cells (at least 1); the text after it, its
// own line breaks turned into blanks, is wrapped again as one paragraph to the usable width (a word the first
// line cut continues whole), each line after a line break and `indent`. Cells are counted as WrapIndent
// counts them; empty text stays empty.
std::string WrapHanging(std::string_view text, int width, int hang, std::string_view indent);

}  // namespace quorvane::console
