// The questions quorvane-setup asks on the console, and the one check every profile label passes.
//
// Prompts go to standard output; answers come through console's one shared reader of standard input, so
// answers typed ahead (or piped in by a script) reach the questions in order. A line longer than the
// reader's cap answers empty.
#pragma once

#include <string>
#include <string_view>

#include "internal/console/ask.h"
#include "platform/errors/errors.h"

namespace quorvane::setupcli {

// InputEnded is the detail of a required question that the input ended before it was answered.
using console::InputEnded;

// Ask prints `prompt` (no line end), reads one line and gives it trimmed of white space; empty at the end
// of the input.
std::string Ask(std::string_view prompt);

// AskAnswer is Ask for a question that has no answer to fall back on: when the input ends before a line
// it fails as AskRequired does.
errors::Result<std::string> AskAnswer(std::string_view prompt);

// AskRequired asks until the answer is not empty, printing "  This field is required." after each empty
// one. When the input ends first it fails with "input ended before %q was answered", naming the question.
errors::Result<std::string> AskRequired(std::string_view prompt);

// ConfirmAction asks `prompt` + " [y/N] " and is true only for "y" or "Y".
bool ConfirmAction(std::string_view prompt);
// ConfirmOrEnded is ConfirmAction for a question a script must not take for a refusal when its input ends
// first: that fails as AskRequired does.
errors::Result<bool> ConfirmOrEnded(std::string_view prompt);

// ValidateLabel tells whether `label` is a profile label: a lower-case ASCII letter, then lower-case ASCII
// letters and digits.
bool ValidateLabel(std::string_view label);

}  // namespace quorvane::setupcli
