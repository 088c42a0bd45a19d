// The step list of the full-screen programs: once an operation has succeeded its steps are filled in and
// revealed one per tick, each revealed line showing "[PASS]", "[FAIL]" or "[SKIP]", the others "[ .. ]".
#pragma once

#include <string>
#include <vector>

#include "platform/tui/style.h"

namespace quorvane::tui {

// StepInfo is one line of a step list. A step neither passed nor failed shows as skipped.
struct StepInfo {
  std::string label;
  std::string detail;  // may be empty
  bool passed = false;
  bool failed = false;
};

struct StepStyles {
  Style success;  // "[PASS]"
  Style error;    // "[FAIL]" and the label of a failed step
  Style hint;     // "[SKIP]", and "[ .. ]" with its label
  Style grey;     // the detail, and the label of a skipped step
};

// StepLine draws one step and its line end. Revealed: two blanks, the badge, a blank, the label and, when
// there is a detail, " — " and the detail in the grey style. Not yet revealed: two blanks, "[ .. ]", a blank
// and the label, both in the hint style.
std::string StepLine(const StepInfo& step, bool revealed, const StepStyles& styles);

// StepList holds the steps and how many are revealed; reveal ticks are the program's own messages.
struct StepList {
  std::vector<StepInfo> steps;
  int revealed = 0;

  // RevealOne shows one more step (no change once all are shown).
  StepList RevealOne() const;
  bool AllRevealed() const { return revealed >= static_cast<int>(steps.size()); }
  // View is StepLine for every step in order.
  std::string View(const StepStyles& styles) const;
};

}  // namespace quorvane::tui
