// The look of quorvane-setup's full-screen menu, the forms, the profile selector and the runner: the names
// these use for the one palette of the full-screen programs.
#pragma once

#include "platform/tui/palette.h"

namespace quorvane::setupcli::styles {

inline const tui::Style& kTitle = tui::palette::kSignLook.title;
inline const tui::Style& kSubtitle = tui::palette::kGrey;
inline const tui::Style& kSuccess = tui::palette::kSuccess;
inline const tui::Style& kError = tui::palette::kError;
inline const tui::Style& kPending = tui::palette::kPending;
inline const tui::Style& kAccent = tui::palette::kAccent;
inline const tui::Style kBox = tui::palette::kSignLook.box.MarginTop(1);
inline const tui::Style& kBadge = tui::palette::kBadge;
inline const tui::Style kHint = tui::palette::kFooter.MarginTop(1);
inline const tui::Style& kSpinner = tui::palette::kSignLook.spinner;

// The form's labels: blue, or bold white for the focused field; the profile selector's highlighted name.
inline const tui::Style& kLabel = tui::palette::kFormLabel;
inline const tui::Style& kFocusedLabel = tui::palette::kFocusedFormLabel;
inline const tui::Style& kSelectedName = tui::palette::kSelected;

// The menu's own looks: the selected item beside its bar, the error line and the hint line under the list.
inline const tui::Style& kMenuSelectedTitle = tui::palette::kMenuSelectedTitle;
inline const tui::Style& kMenuSelectedDesc = tui::palette::kMenuSelectedDesc;
inline const tui::Style& kMenuSelectionBar = tui::palette::kMenuSelectionBar;
inline const tui::Style kMenuError = tui::palette::kError.Bold(false).MarginTop(1).MarginLeft(2);
inline const tui::Style kMenuHint = tui::palette::kFooter.MarginLeft(2);

// The runner's step lines: "[PASS]" green, a failed step red, pending and skipped steps grey.
inline const tui::StepStyles kSteps{.success = kSuccess, .error = kError, .hint = kPending, .grey = kPending};

}  // namespace quorvane::setupcli::styles
