#include "internal/console/wrap.h"

#include <algorithm>

#include "platform/text/cells.h"

namespace quorvane::console {

int Width(int width) {
  if (width < 1) {
    return 80;
  }
  return std::max(width, 40);
}

int Inset(int width, int amount) { return std::max(Width(width) - amount, 40); }

std::string WrapIndent(std::string_view text, int width, std::string_view prefix) {
  if (text.empty()) {
    return {};
  }
  int prefix_len = static_cast<int>(std::min<std::size_t>(prefix.size(), 1 << 20));
  int line_width = std::max(Width(width) - prefix_len, 1);
  std::string out;
  out.reserve(text.size() + prefix.size() * 8);
  bool first = true;
  for (const std::string& line : text::WrapCellLines(text, line_width)) {
    if (!first) {
      out += '\n';
    }
    first = false;
    out.append(prefix);
    out.append(line);
  }
  return out;
}

}  // namespace quorvane::console
