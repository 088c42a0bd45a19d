#include "internal/console/wrap.h"

#include <algorithm>
#include <vector>

#include "platform/text/cells.h"

namespace quorvane::console {

int Width(int width) {
  if (width < 1) {
    return 80;
  }
  return width;
}

int Inset(int width, int amount) { return std::max(Width(width) - amount, 1); }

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

std::string WrapHanging(std::string_view text, int width, int hang, std::string_view indent) {
  if (text.empty()) {
    return {};
  }
  const int indent_len = static_cast<int>(std::min<std::size_t>(indent.size(), 1 << 20));
  const int usable = std::max(Width(width) - indent_len, 1);
  const std::vector<std::string> lines = text::WrapCellLines(text, std::max(usable - hang, 1));
  std::string out = lines.front();
  // The rest is the text after what the first line shows, so that a word the first wrapping cut or broke
  // at a hyphen is wrapped again whole rather than with a blank where it was cut. Only the text's own line
  // breaks become blanks.
  std::string rest;
  if (text.starts_with(out)) {
    std::string_view after = text.substr(out.size());
    while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
      after.remove_prefix(1);
    }
    if (after.starts_with('\n')) {
      after.remove_prefix(1);
    }
    rest.assign(after);
    std::ranges::replace(rest, '\n', ' ');
  } else {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      rest += (i > 1 ? " " : "") + lines[i];
    }
  }
  if (rest.empty()) {
    return out;
  }
  for (const std::string& line : text::WrapCellLines(rest, usable)) {
    out += '\n';
    out.append(indent);
    out += line;
  }
  return out;
}

}  // namespace quorvane::console
