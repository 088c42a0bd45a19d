// The look of the two encryption interfaces: the styles they share, and the colour that tells them apart
// (blue for encryption, brown for decryption) in the title, spinner, accent and box.
#pragma once

#include <string_view>

#include "platform/tui/steps.h"
#include "platform/tui/style.h"

namespace quorvane::enctool {

inline const tui::Style kGrey = tui::Style().Foreground("#888888");
inline const tui::Style kSuccess = tui::Style().Bold().Foreground("#00CC66");
inline const tui::Style kError = tui::Style().Bold().Foreground("#FF4444");
inline const tui::Style kHint = tui::Style().Foreground("#AAAAAA");
inline const tui::Style kBadge = tui::Style().Bold().Foreground("#00CC66").Background("#003300").Padding(0, 2);
inline const tui::Style kFooter = tui::Style().Foreground("#666666");
inline const tui::StepStyles kStepStyles{.success = kSuccess, .error = kError, .hint = kHint, .grey = kGrey};

// Look is one interface's own colours.
struct Look {
  tui::Style title;
  tui::Style accent;
  tui::Style box;
  tui::Style spinner;
};

inline Look MakeLook(std::string_view colour, std::string_view accent) {
  return {.title = tui::Style().Bold().Foreground("#FFFFFF").Background(colour).Padding(0, 2),
          .accent = tui::Style().Bold().Foreground(accent),
          .box = tui::Style().Border(tui::kRoundedBorder).BorderForeground(colour).Padding(1, 2),
          .spinner = tui::Style().Foreground(colour)};
}

inline const Look kEncryptLook = MakeLook("#2D5B8E", "#5B9BD5");
inline const Look kDecryptLook = MakeLook("#8E5B2D", "#D5955B");

}  // namespace quorvane::enctool
