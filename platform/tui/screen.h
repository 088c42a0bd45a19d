// Drawing a view on the screen without flicker: the cursor goes home, every line is written over the old
// one and followed by an erase to the end of the line, and whatever lay below the last line is erased.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::tui {

inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

// Frame gives the bytes that draw `view`. Lines are cut to `width` cells and the view to `height` lines,
// where those are known (above 0), so that nothing wraps or scrolls the screen. Only the view's colour and
// style sequences reach the terminal: any other control character in a line is written as a blank.
std::string Frame(std::string_view view, int width, int height);

}  // namespace quorvane::tui
