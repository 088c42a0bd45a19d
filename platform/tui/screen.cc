#include "platform/tui/screen.h"

#include "platform/text/utf8.h"
#include "platform/tui/style.h"

namespace quorvane::tui {

std::string Frame(std::string_view view, int width, int height) {
  std::string out = "\x1b[H";
  out.reserve(view.size() + 64);
  int row = 0;
  std::size_t start = 0;
  for (;;) {
    if (height > 0 && row >= height) {
      break;
    }
    std::size_t nl = view.find('\n', start);
    std::string_view line = view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (row > 0) {
      out += "\r\n";
    }
    // The view's own colours pass; a control that outside text brought in anyway cannot move the cursor,
    // retitle the window or split the line.
    const std::string safe = text::TerminalSafe(line, text::Controls::kStyles);
    out += width > 0 ? Truncate(safe, width) : safe;
    out += "\x1b[K";
    ++row;
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  out += "\x1b[J";
  return out;
}

}  // namespace quorvane::tui
