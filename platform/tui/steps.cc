/*
 * Turns step data into text, with View drawing the list line by line through StepLine and
 * RevealOne moving the boundary between pending and shown steps.
 */
#include "platform/tui/steps.h"

namespace quorvane::tui {

std::string StepLine(const StepInfo& step, bool revealed, const StepStyles& styles) {
  std::string line = "  ";
  // Returns before the flags and detail are looked at, so a pending line gives away no result.
  if (!revealed) {
    line += styles.hint.Render("[ .. ]");
    line += ' ';
    line += styles.hint.Render(step.label);
    line += '\n';
    return line;
  }
  // Tested first, so a step with both flags set shows as failed.
  if (step.failed) {
    line += styles.error.Render("[FAIL]");
    line += ' ';
    line += styles.error.Render(step.label);
  } else if (step.passed) {
    line += styles.success.Render("[PASS]");
    line += ' ';
    line += step.label;
  } else {
    line += styles.hint.Render("[SKIP]");
    line += ' ';
    line += styles.grey.Render(step.label);
  }
  if (!step.detail.empty()) {
    line += " — ";
    line += styles.grey.Render(step.detail);
  }
  line += '\n';
  return line;
}

StepList StepList::RevealOne() const {
  StepList next = *this;
  if (!next.AllRevealed()) {
    ++next.revealed;
  }
  return next;
}

std::string StepList::View(const StepStyles& styles) const {
  std::string out;
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
    out += StepLine(steps[i], i < revealed, styles);
  }
  return out;
}

}  // namespace quorvane::tui
