// Messages of the event loop: the key presses, window sizes and ticks the toolkit makes, and any value a
// program defines for itself (the result of a command, a tick of its own).
#pragma once

#include <any>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::tui {

// Msg holds one message of any copyable type; an empty Msg is no message at all and is dropped.
class Msg {
 public:
  Msg() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Msg> && !std::same_as<std::remove_cvref_t<T>, std::any>) Msg(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit, so `return DoneMsg{...};` reads well

  // Get gives the message as a T, or null when it holds something else.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&value_);
  }
  template <class T>
  bool Is() const {
    return Get<T>() != nullptr;
  }
  bool Empty() const { return !value_.has_value(); }

 private:
  std::any value_;
};

// KeyMsg is one key press. `name` is what programs compare: "enter", "esc", "tab", "shift+tab", "up",
// "ctrl+c", "alt+x", and a printable character as itself ("q", "7", " ", "é"). `runes` holds the character
// typed, empty for keys that type nothing.
struct KeyMsg {
  std::string name;
  std::vector<char32_t> runes;
  bool alt = false;  // the key came with Alt (an ESC prefix)
};

// WindowSizeMsg comes once at the start, when the size is known, and after every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// TickMsg is a plain timer message for programs that want one without a type of their own.
struct TickMsg {
  int id = 0;
};

// QuitMsg ends the event loop when it arrives; Quit() is the usual way to send it.
struct QuitMsg {};

// KeyName is the name of the key in `msg`, or "" when `msg` is not a key press.
inline std::string_view KeyName(const Msg& msg) {
  const KeyMsg* key = msg.Get<KeyMsg>();
  return key == nullptr ? std::string_view() : std::string_view(key->name);
}

}  // namespace quorvane::tui
