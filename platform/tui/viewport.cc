/*
 * Splits the text into lines and moves a window over them. Every move ends in SetOffset, which
 * clamps to 0..MaxOffset(), so View can index the lines without a check of its own.
 */
#include "platform/tui/viewport.h"

namespace quorvane::tui {

void Viewport::SetContent(std::string_view text) {
  lines_.clear();
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    lines_.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  // The old offset may lie past a shorter text: with a window of four, offset 16 of 20 lines
  // becomes 2 when only 6 remain.
  SetOffset(offset_);
}

void Viewport::SetOffset(int offset) { offset_ = std::clamp(offset, 0, MaxOffset()); }

void Viewport::ShowLine(int line) {
  if (height_ == 0) {
    return;
  }
  if (line < offset_) {
    SetOffset(line);
  } else if (line >= offset_ + height_) {
    SetOffset(line - height_ + 1);
  }
}

bool Viewport::HandleKey(std::string_view key) {
  if (key == "up" || key == "k") {
    LineUp();
  } else if (key == "down" || key == "j") {
    LineDown();
  } else if (key == "pgup") {
    PageUp();
  } else if (key == "pgdown") {
    PageDown();
  } else if (key == "home") {
    GotoTop();
  } else if (key == "end") {
    GotoBottom();
  } else {
    return false;
  }
  return true;
}

std::string Viewport::View() const {
  const int end = height_ == 0 ? TotalLines() : std::min(offset_ + height_, TotalLines());
  std::string out;
  for (int i = offset_; i < end; ++i) {
    if (i > offset_) {
      out += '\n';
    }
    out += lines_[static_cast<std::size_t>(i)];
  }
  return out;
}

}  // namespace quorvane::tui
