// Turning the bytes a terminal sends into named key presses.
//
// An escape sequence (CSI "\x1b[A", SS3 "\x1bOA", with modifiers "\x1b[1;5C") is one key, however the bytes
// were split between reads; a character of several UTF-8 bytes is one key too. A lone ESC cannot be told
// from the start of a sequence until more bytes come or none do, so the decoder holds it back and the event
// loop calls Flush after a short wait.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/msg.h"

namespace quorvane::tui {

// How long the event loop waits after an incomplete sequence before taking it as typed.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

class KeyDecoder {
 public:
  // Feed decodes what it can of `bytes` after any held-back tail and keeps an incomplete end for later.
  std::vector<KeyMsg> Feed(std::string_view bytes);
  // Pending tells whether bytes are held back waiting for the rest of a sequence.
  bool Pending() const { return !held_.empty(); }
  // Flush takes the held-back bytes as complete: a lone ESC is "esc", a cut sequence yields "esc" and then
  // its remaining bytes as keys of their own, a cut UTF-8 character is dropped.
  std::vector<KeyMsg> Flush();

 private:
  std::vector<KeyMsg> Decode(bool final);
  std::string held_;
};

}  // namespace quorvane::tui
