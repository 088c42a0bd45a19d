// The one palette of the full-screen programs: the colours every screen shares, and each program's own
// colour (purple for signing, checking and setting up, blue for encryption, brown for decryption) in its
// title, spinner, accent and box.
#pragma once

#include <string_view>

#include "platform/tui/steps.h"
#include "platform/tui/style.h"

namespace quorvane::tui::palette {

inline constexpr std::string_view kPurple = "#5B2D8E";
inline constexpr std::string_view kLightBlue = "#5B9BD5";

inline const Style kGrey = Style().Foreground("#888888");
inline const Style kSuccess = Style().Bold().Foreground("#00CC66");
inline const Style kWarning = Style().Bold().Foreground("#FFCC00");
inline const Style kError = Style().Bold().Foreground("#FF4444");
inline const Style kPending = Style().Foreground("#AAAAAA");
inline const Style kAccent = Style().Bold().Foreground(kLightBlue);
inline const Style kInfo = Style().Foreground(kLightBlue);
inline const Style kBadge = Style().Bold().Foreground("#00CC66").Background("#003300").Padding(0, 2);
inline const Style kFooter = Style().Foreground("#666666");
inline const StepStyles kSteps{.success = kSuccess, .error = kError, .hint = kPending, .grey = kGrey};

// The forms and menus (the set-up program's): a field's label, blue or bold white when focused; a chosen
// name; the selected item of a list beside its purple bar.
inline const Style kFormLabel = Style().Foreground(kLightBlue).Width(24);
inline const Style kFocusedFormLabel = Style().Bold().Foreground("#FFFFFF").Width(24);
inline const Style kSelected = Style().Bold().Foreground("#FFFFFF");
inline const Style kMenuSelectedTitle = Style().Foreground("#FFFFFF");
inline const Style kMenuSelectedDesc = Style().Foreground("#CCCCCC");
inline const Style kMenuSelectionBar = Style().Foreground(kPurple);

// Look is one program's own colours.
struct Look {
  Style title;
  Style accent;
  Style box;
  Style spinner;
};

inline Look MakeLook(std::string_view colour, std::string_view accent) {
  return {.title = Style().Bold().Foreground("#FFFFFF").Background(colour).Padding(0, 2),
          .accent = Style().Bold().Foreground(accent),
          .box = Style().Border(kRoundedBorder).BorderForeground(colour).Padding(1, 2),
          .spinner = Style().Foreground(colour)};
}

inline const Look kSignLook = MakeLook(kPurple, kLightBlue);
inline const Look kEncryptLook = MakeLook("#2D5B8E", kLightBlue);
inline const Look kDecryptLook = MakeLook("#8E5B2D", "#D5955B");

}  // namespace quorvane::tui::palette
