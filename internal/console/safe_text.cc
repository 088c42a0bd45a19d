#include "internal/console/safe_text.h"

namespace quorvane::console {

namespace {

// ByLine makes each line of `outside` safe as `controls` says and keeps the line breaks between them.
std::string ByLine(std::string_view outside, text::Controls controls) {
  std::string out;
  out.reserve(outside.size());
  for (std::size_t start = 0;;) {
    const std::size_t nl = outside.find('\n', start);
    out += text::TerminalSafe(outside.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
                              controls);
    if (nl == std::string_view::npos) {
      return out;
    }
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

std::string SafeLines(std::string_view outside) { return ByLine(outside, text::Controls::kEscape); }

std::string BlankedLines(std::string_view outside) { return ByLine(outside, text::Controls::kBlank); }

}  // namespace quorvane::console
