// A window of a few lines onto a longer text, for views that can grow past the screen: the text is given
// whole, the window shows `height` lines of it from an offset, and the scroll keys move the offset.
//
// Keys: "up"/"k" and "down"/"j" one line; "pgup" and "pgdown" one window less one line, so that a line of
// the last window stays in sight; "home" and "end" the start and the end.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui {

class Viewport {
 public:
  // `height` is the window's lines; 0 is no limit (the whole text shows).
  explicit Viewport(int height = 0) : height_(height < 0 ? 0 : height) {}

  // SetContent replaces the text (its lines are split at "\n"); the offset stays within the new text.
  void SetContent(std::string_view text);

  int Height() const { return height_; }
  int TotalLines() const { return static_cast<int>(lines_.size()); }
  // Offset is the first line in the window.
  int Offset() const { return offset_; }
  // Scrollable tells whether the text is taller than the window.
  bool Scrollable() const { return height_ > 0 && TotalLines() > height_; }
  bool AtBottom() const { return offset_ >= MaxOffset(); }

  void SetOffset(int offset);
  void LineUp(int n = 1) { SetOffset(offset_ - n); }
  void LineDown(int n = 1) { SetOffset(offset_ + n); }
  void PageUp() { LineUp(PageStep()); }
  void PageDown() { LineDown(PageStep()); }
  void GotoTop() { SetOffset(0); }
  void GotoBottom() { SetOffset(MaxOffset()); }
  // ShowLine scrolls as little as needed for line `line` (from 0) to be in the window.
  void ShowLine(int line);

  // HandleKey moves the window for a scroll key (named as KeyMsg names it) and tells whether it was one.
  bool HandleKey(std::string_view key);

  // View is the window's lines joined by "\n": at most `height` of them, no line break at the end.
  std::string View() const;

 private:
  int MaxOffset() const { return height_ == 0 ? 0 : std::max(TotalLines() - height_, 0); }
  int PageStep() const { return std::max(height_ - 1, 1); }

  int height_ = 0;
  int offset_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace quorvane::tui
