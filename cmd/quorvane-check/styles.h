// The looks of quorvane-check, made once and shared by the plain report and the full-screen interface.
#pragma once

#include "platform/tui/style.h"

namespace quorvane::check {

inline const tui::Style kTitleStyle =
    tui::Style().Bold().Foreground("#FFFFFF").Background("#5B2D8E").Padding(0, 2);
inline const tui::Style kSuccessStyle = tui::Style().Bold().Foreground("#00CC66");
inline const tui::Style kWarningStyle = tui::Style().Bold().Foreground("#FFCC00");
inline const tui::Style kErrorStyle = tui::Style().Bold().Foreground("#FF4444");
inline const tui::Style kInfoStyle = tui::Style().Foreground("#5B9BD5");
inline const tui::Style kPlaceholderStyle = tui::Style().Foreground("#AAAAAA");
inline const tui::Style kBoxStyle =
    tui::Style().Border(tui::kRoundedBorder).BorderForeground("#5B2D8E").Padding(1, 2).MarginTop(1);
inline const tui::Style kHintStyle = tui::Style().Foreground("#666666").MarginTop(1);
inline constexpr const char* kSpinnerColour = "#5B2D8E";

}  // namespace quorvane::check
