// The look of quorvane-setup's full-screen menu: one table of styles for the menu, the forms, the profile
// selector and the runner.
#pragma once

#include "platform/tui/steps.h"
#include "platform/tui/style.h"

namespace quorvane::setupcli::styles {

inline const tui::Style kTitle = tui::Style().Bold().Foreground("#FFFFFF").Background("#5B2D8E").Padding(0, 2);
inline const tui::Style kSubtitle = tui::Style().Foreground("#888888");
inline const tui::Style kSuccess = tui::Style().Bold().Foreground("#00CC66");
inline const tui::Style kError = tui::Style().Bold().Foreground("#FF4444");
inline const tui::Style kPending = tui::Style().Foreground("#AAAAAA");
inline const tui::Style kAccent = tui::Style().Bold().Foreground("#5B9BD5");
inline const tui::Style kBox =
    tui::Style().Border(tui::kRoundedBorder).BorderForeground("#5B2D8E").Padding(1, 2).MarginTop(1);
inline const tui::Style kBadge = tui::Style().Bold().Foreground("#00CC66").Background("#003300").Padding(0, 2);
inline const tui::Style kHint = tui::Style().Foreground("#666666").MarginTop(1);

// The spinner's colour, and the form's labels: blue, or bold white for the focused field.
inline constexpr const char* kSpinnerColour = "#5B2D8E";
inline const tui::Style kLabel = tui::Style().Foreground("#5B9BD5").Width(24);
inline const tui::Style kFocusedLabel = tui::Style().Bold().Foreground("#FFFFFF").Width(24);
// The profile selector's highlighted name.
inline const tui::Style kSelectedName = tui::Style().Bold().Foreground("#FFFFFF");

// The menu's own looks: the selected item beside its bar, the error line and the hint line under the list.
inline const tui::Style kMenuSelectedTitle = tui::Style().Foreground("#FFFFFF");
inline const tui::Style kMenuSelectedDesc = tui::Style().Foreground("#CCCCCC");
inline const tui::Style kMenuSelectionBar = tui::Style().Foreground("#5B2D8E");
inline const tui::Style kMenuError = tui::Style().Foreground("#FF4444").MarginTop(1).MarginLeft(2);
inline const tui::Style kMenuHint = tui::Style().Foreground("#666666").MarginLeft(2);

// The runner's step lines: "[PASS]" green, a failed step red, pending and skipped steps grey.
inline const tui::StepStyles kSteps{.success = kSuccess, .error = kError, .hint = kPending, .grey = kPending};

}  // namespace quorvane::setupcli::styles
