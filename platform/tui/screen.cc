#include "platform/tui/screen.h"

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
    out += width > 0 ? Truncate(line, width) : std::string(line);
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
