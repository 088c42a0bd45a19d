// Questions on the console: the one shared line reader of the process and the numbered choice menu.
//
// Prompts are written to standard error (never standard output, which may carry a program's results) and
// answered on standard input through one shared reader made on first use, so that no answer typed ahead is
// lost between two questions, and a background wait for a line can give up without stealing the next one.
// A program that cannot ask (standard input is no terminal) takes the default answer without writing or
// reading anything. The setters below are for start-up and tests, before any read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/console/line_reader.h"
#include "internal/console/shared_reader.h"
#include "platform/errors/errors.h"

namespace quorvane::console {

// Choice is one entry of a numbered menu.
struct Choice {
  std::string label;   // shown, and returned when the entry is chosen
  std::string detail;  // shown after the label; may be empty
  bool is_default = false;  // the entry taken when the user just presses Enter
};

// Interactive tells whether the user can be asked: the answer of the interactivity test, by default whether
// standard input is a terminal.
bool Interactive();

// ReadLine reads one answer from the prompt input through the process's one shared reader.
Line ReadLine();

// SharedInput is the process's one shared reader of the prompt input, made on first use: for a wait that
// must be able to give up (see SharedLineReader) without taking the next answer away from a later prompt.
SharedLineReader& SharedInput();

// Choose shows `title` and the entries numbered from 1, the default marked "*", asks "Choice [n]: " and gives
// the chosen label: Enter, the end of input or a closed input take the default; a number from 1 to the count
// or a label in any case picks that entry; anything else asks again. Not interactive: the default's label,
// nothing written or read. The default is the first entry marked so, else the first entry; an empty list
// gives "". It never fails.
std::string Choose(std::string_view title, std::span<const Choice> choices);

// The package state, replaceable at start and in tests; each setter gives back what it replaced.
using InteractiveTest = std::function<bool()>;
// SetInteractiveTest replaces the interactivity test (none restores the default).
InteractiveTest SetInteractiveTest(InteractiveTest test);
// SetPromptInput makes `fd` the prompt input, with a fresh shared reader on first use.
int SetPromptInput(int fd);
// SetPromptOutput sends prompts to `out` (none: standard error).
std::ostream* SetPromptOutput(std::ostream* out);

}  // namespace quorvane::console
