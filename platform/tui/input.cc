/*
 * Keeps a line of text as code points, with a cursor index and the index of the first character
 * shown. Update leaves its own object unchanged: it edits a copy and returns it with the command
 * that keeps the cursor blinking. Edits and cursor moves end in Scroll, which keeps the cursor
 * within the width, and View scrolls a copy again before it draws. Blinking is a chain of ticks
 * stamped with the input's id and a tag, and raising the tag makes earlier ticks stale.
 */
#include "platform/tui/input.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>

#include "platform/text/cells.h"

namespace quorvane::tui {
namespace {

// Atomic, so inputs built on different threads still get distinct ids. A copy keeps its source's
// id, which lets a tick reach the copy that Update returned.
std::atomic<int> next_input_id{1};

std::string Utf8(char32_t c) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool IsSpace(char32_t c) { return c == U' ' || c == U'\u00a0' || c == U'\u3000'; }

bool Typeable(char32_t c) { return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f); }

}  // namespace

TextInput::TextInput() : id_(next_input_id.fetch_add(1)) {}

Cmd TextInput::Focus() {
  focused_ = true;
  return RestartBlink();
}

void TextInput::Blur() {
  focused_ = false;
  cursor_on_ = false;
}

Cmd TextInput::Blink() const {
  if (!focused_) {
    return Cmd();
  }
  return Tick(kBlinkInterval, BlinkMsg{id_, tag_});
}

Cmd TextInput::RestartBlink() {
  cursor_on_ = true;
  // The tag goes up before the tick is built, so a tick already waiting no longer matches and only
  // the new one carries on.
  ++tag_;
  return Blink();
}

std::string TextInput::Value() const {
  std::string out;
  out.reserve(runes_.size());
  for (char32_t c : runes_) {
    out += Utf8(c);
  }
  return out;
}

void TextInput::SetValue(std::string_view value) {
  runes_.clear();
  // Insert places text at pos_, which must be valid for the emptied text before it is called.
  pos_ = 0;
  offset_ = 0;
  std::u32string runes;
  for (std::size_t i = 0; i < value.size();) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(value.data() + i),
                                          static_cast<utf8proc_ssize_t>(value.size() - i), &cp);
    if (n <= 0) {
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(n);
    runes += static_cast<char32_t>(cp);
  }
  Insert(runes);
}

void TextInput::SetCursor(int pos) {
  pos_ = std::clamp(pos, 0, Length());
  Scroll();
}

void TextInput::Insert(const std::u32string& runes) {
  std::u32string add;
  for (char32_t c : runes) {
    if (!Typeable(c)) {
      continue;
    }
    // The limit counts the characters present plus those accepted so far: with a limit of 3 and 2
    // present, one more fits and the rest is dropped.
    if (char_limit > 0 && Length() + static_cast<int>(add.size()) >= char_limit) {
      break;
    }
    add += c;
  }
  runes_.insert(static_cast<std::size_t>(pos_), add);
  pos_ += static_cast<int>(add.size());
  Scroll();
}

void TextInput::DeleteRange(int from, int to) {
  from = std::clamp(from, 0, Length());
  // The lower bound is `from`, so the length cannot go negative. Delete at the end of a
  // 3-character text asks for 3 to 4, gets 3 to 3 and erases nothing.
  to = std::clamp(to, from, Length());
  runes_.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  pos_ = from;
  Scroll();
}

// Word moves treat a hidden text as one word, so that they do not give away where its blanks are.
int TextInput::WordLeft() const {
  if (echo != EchoMode::kNormal) {
    return 0;
  }
  int i = pos_;
  // Blanks beside the cursor are passed first, then the word: from the end of "one two " this
  // gives 4, so ctrl+w leaves "one ".
  while (i > 0 && IsSpace(runes_[i - 1])) {
    --i;
  }
  while (i > 0 && !IsSpace(runes_[i - 1])) {
    --i;
  }
  return i;
}

int TextInput::WordRight() const {
  if (echo != EchoMode::kNormal) {
    return Length();
  }
  int i = pos_;
  while (i < Length() && IsSpace(runes_[i])) {
    ++i;
  }
  while (i < Length() && !IsSpace(runes_[i])) {
    ++i;
  }
  return i;
}

// Scroll and View measure what this returns, not the stored text, so a wide character hidden
// behind an echo character takes only the echo character's cells.
std::string TextInput::Shown(char32_t c) const {
  switch (echo) {
    case EchoMode::kNormal:
      return Utf8(c);
    case EchoMode::kPassword:
      return echo_char;
    case EchoMode::kNone:
      return std::string();
  }
  return std::string();
}

void TextInput::Scroll() {
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  auto cells = [&](int from, int to) {
    int w = 0;
    for (int i = from; i < to; ++i) {
      w += text::CellWidth(Shown(runes_[i]));
    }
    return w;
  };
  auto cursor_cell = [&] { return pos_ < Length() ? std::max(text::CellWidth(Shown(runes_[pos_])), 1) : 1; };
  offset_ = std::clamp(offset_, 0, pos_);
  // With width 5 and the cursor after "abcdefgh", the offset rises to 4: "efgh" takes four cells
  // and the cursor the fifth.
  while (offset_ < pos_ && cells(offset_, pos_) + cursor_cell() > width) {
    ++offset_;
  }
  // After a deletion near the end, bring back text from the left rather than leave the field half empty.
  while (offset_ > 0 && cells(offset_ - 1, Length()) + (pos_ == Length() ? 1 : 0) <= width) {
    --offset_;
  }
}

std::pair<TextInput, Cmd> TextInput::Update(const Msg& msg) const {
  TextInput next = *this;
  if (const auto* blink = msg.Get<BlinkMsg>()) {
    if (!focused_ || blink->id != id_ || blink->tag != tag_) {
      return {next, Cmd()};
    }
    next.cursor_on_ = !cursor_on_;
    // Raising the tag uses up this tick, so a second delivery of it to the new copy is ignored.
    ++next.tag_;
    return {next, next.Blink()};
  }
  const auto* key = msg.Get<KeyMsg>();
  if (key == nullptr || !focused_) {
    return {next, Cmd()};
  }
  const std::string& k = key->name;
  const int before_pos = pos_;
  const std::u32string before = runes_;
  // Alt keys can carry runes too; without the alt check, alt+b would type a "b" instead of moving
  // by a word.
  if (!key->runes.empty() && !key->alt) {
    next.Insert(std::u32string(key->runes.begin(), key->runes.end()));
  } else if (k == "backspace" || k == "ctrl+h") {
    if (pos_ > 0) {
      next.DeleteRange(pos_ - 1, pos_);
    }
  } else if (k == "delete" || k == "ctrl+d") {
    next.DeleteRange(pos_, pos_ + 1);
  } else if (k == "left" || k == "ctrl+b") {
    next.SetCursor(pos_ - 1);
  } else if (k == "right" || k == "ctrl+f") {
    next.SetCursor(pos_ + 1);
  } else if (k == "home" || k == "ctrl+a") {
    next.SetCursor(0);
  } else if (k == "end" || k == "ctrl+e") {
    next.SetCursor(Length());
  } else if (k == "alt+left" || k == "ctrl+left" || k == "alt+b") {
    next.SetCursor(WordLeft());
  } else if (k == "alt+right" || k == "ctrl+right" || k == "alt+f") {
    next.SetCursor(WordRight());
  } else if (k == "ctrl+u") {
    next.DeleteRange(0, pos_);
  } else if (k == "ctrl+k") {
    next.DeleteRange(pos_, Length());
  } else if (k == "ctrl+w" || k == "alt+backspace") {
    next.DeleteRange(WordLeft(), pos_);
  } else {
    return {next, Cmd()};
  }
  // A key that changed nothing, such as left at the start, gives no command and leaves the running
  // blink chain alone.
  if (next.pos_ == before_pos && next.runes_ == before) {
    return {next, Cmd()};
  }
  // The cursor stays lit while the user types or moves, and blinks again from there.
  return {next, next.RestartBlink()};
}

std::string TextInput::View() const {
  std::string out = styles.prompt.Render(prompt);
  const bool lit = focused_ && cursor_on_;
  if (runes_.empty() && !placeholder.empty()) {
    std::string ph = width > 0 ? Truncate(placeholder, width) : placeholder;
    if (!focused_) {
      return out + styles.placeholder.Render(ph);
    }
    // The cursor covers the placeholder's first character, which may be several bytes long, so the
    // split must follow its UTF-8 length. One byte is the fallback if decoding fails, and the
    // bound below keeps an empty `ph` in range.
    std::size_t first = 1;
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ph.data()),
                                          static_cast<utf8proc_ssize_t>(ph.size()), &cp);
    if (n > 0) {
      first = static_cast<std::size_t>(n);
    }
    first = std::min(first, ph.size());
    std::string head = ph.substr(0, first);
    out += lit ? styles.cursor.Render(head) : styles.placeholder.Render(head);
    out += styles.placeholder.Render(ph.substr(first));
    return out;
  }

  TextInput scrolled = *this;  // settings may have changed since the last edit
  scrolled.Scroll();
  int off = scrolled.offset_;
  std::string left;
  for (int i = off; i < pos_; ++i) {
    left += Shown(runes_[i]);
  }
  std::string at = pos_ < Length() ? Shown(runes_[pos_]) : std::string();
  // At the end of the text, or when the echo shows nothing, the cursor needs a blank to be drawn
  // on.
  if (at.empty() && focused_) {
    at = " ";
  }
  int used = text::CellWidth(left) + text::CellWidth(at);
  std::string right;
  for (int i = pos_ + 1; i < Length(); ++i) {
    std::string c = Shown(runes_[i]);
    int w = text::CellWidth(c);
    // A character that does not fit whole is left out, so a wide one at the edge can leave a cell
    // unused.
    if (width > 0 && used + w > width) {
      break;
    }
    used += w;
    right += c;
  }
  out += styles.text.Render(left);
  out += lit ? styles.cursor.Render(at) : styles.text.Render(at);
  out += styles.text.Render(right);
  return out;
}

}  // namespace quorvane::tui
