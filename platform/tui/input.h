// A one-line text input: placeholder, character limit, display width with horizontal scrolling, password
// echo with a chosen character, cursor movement and a blinking cursor.
//
// Keys (only while focused): printable characters are inserted at the cursor; "backspace" and "delete"
// remove one character; "left"/"right" (ctrl+b/ctrl+f) move by character, "alt+left"/"alt+right"
// ("ctrl+left"/"ctrl+right", alt+b/alt+f) by word; "home"/"end" (ctrl+a/ctrl+e) go to the ends; ctrl+u
// and ctrl+k delete to the start and to the end; ctrl+w and alt+backspace delete the word before the
// cursor. Every other key, ctrl+c included, is ignored.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/tui/cmd.h"
#include "platform/tui/style.h"

namespace quorvane::tui {

enum class EchoMode {
  kNormal,    // the text as typed
  kPassword,  // one echo character per character typed
  kNone,      // nothing shown
};

inline constexpr std::chrono::milliseconds kBlinkInterval{530};

// BlinkMsg belongs to one input (`id`) and one generation of its blinking (`tag`).
struct BlinkMsg {
  int id = 0;
  int tag = 0;
};

struct TextInputStyles {
  Style prompt;
  Style text;
  Style placeholder = Style().Foreground("#666666");
  Style cursor = Style().Reverse();
};

class TextInput {
 public:
  TextInput();

  // Settings, read by every Update and View.
  std::string prompt;       // drawn before the text
  std::string placeholder;  // drawn while the text is empty
  int char_limit = 0;       // most characters (code points) accepted; 0 for no limit
  int width = 0;            // cells shown of the text, cursor included; 0 for all of it
  EchoMode echo = EchoMode::kNormal;
  std::string echo_char = "•";
  TextInputStyles styles;

  // Focus shows the cursor and lets keys in; the command starts the blinking. Blur hides the cursor.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }
  // Blink is the command that keeps the cursor blinking from where it is (for a model's Init).
  Cmd Blink() const;

  // Value is the text in UTF-8. SetValue replaces it (control characters dropped, cut at the limit) and
  // puts the cursor at its end.
  std::string Value() const;
  void SetValue(std::string_view value);
  // The cursor as a character index, 0 to the text's length.
  int Position() const { return pos_; }
  void SetCursor(int pos);
  int Length() const { return static_cast<int>(runes_.size()); }

  std::pair<TextInput, Cmd> Update(const Msg& msg) const;
  std::string View() const;

 private:
  void Insert(const std::u32string& runes);
  void DeleteRange(int from, int to);
  int WordLeft() const;
  int WordRight() const;
  void Scroll();
  std::string Shown(char32_t c) const;
  Cmd RestartBlink();

  std::u32string runes_;
  int pos_ = 0;
  int offset_ = 0;  // first character shown when the text is wider than `width`
  bool focused_ = false;
  bool cursor_on_ = true;
  int id_ = 0;
  int tag_ = 0;
};

}  // namespace quorvane::tui
