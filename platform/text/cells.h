// Text measured in terminal cells: wide characters take two, combining marks none, and terminal escape
// sequences (CSI "\x1b[...m", OSC "\x1b]...\x07", and the short ESC forms) none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

// CellWidth is the number of terminal cells `s` takes; a byte that does not start valid UTF-8 takes one.
int CellWidth(std::string_view s);

// EscapeLength gives the byte length of the escape sequence that starts at s[pos] (which must be ESC); an
// unterminated sequence runs to the end of s.
std::size_t EscapeLength(std::string_view s, std::size_t pos);

// WrapCells wraps `s` to lines of at most `width` cells (at least 1). Existing line breaks stay; lines break
// between words, at blanks (the blanks at a break are dropped) and after a hyphen inside a word; a word wider
// than the line is cut between characters, never inside an escape sequence or a UTF-8 sequence. A line that
// fits is left as it is. Lines are joined with "\n".
std::string WrapCells(std::string_view s, int width);
// WrapCellLines is WrapCells giving the lines apart.
std::vector<std::string> WrapCellLines(std::string_view s, int width);

}  // namespace quorvane::text
