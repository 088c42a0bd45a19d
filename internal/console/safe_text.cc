#include "internal/console/safe_text.h"

namespace quorvane::console {

std::string SafeLines(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  for (std::size_t start = 0;;) {
    const std::size_t nl = outside.find('\n', start);
    out += Safe(outside.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) {
      return out;
    }
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace quorvane::console
