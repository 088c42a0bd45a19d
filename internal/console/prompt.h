// Questions on the console: the one shared line reader of the process and the numbered choice menu.
//
// Prompts are written to standard error (never standard output, which may carry a program's results) and
// answered on standard input through one buffered reader made on first use, so that no answer typed ahead is
// lost between two questions. A program that cannot ask (standard input is no terminal) takes the default
// answer without writing or reading anything. Prompts run on a program's main thread before other threads
// start; the setters below are for start-up and tests.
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

#include "internal/errors/errors.h"

namespace quorvane::console {

// Choice is one entry of a numbered menu.
struct Choice {
  std::string label;   // shown, and returned when the entry is chosen
  std::string detail;  // shown after the label; may be empty
  bool is_default = false;  // the entry taken when the user just presses Enter
};

// EndOfInput is the detail of a read that met the end of the input.
struct EndOfInput {};

// Line is one answer: the text (trimmed of white space at both ends) and, when the read failed (the end of
// input included), the error together with whatever was read before it.
struct Line {
  std::string text;
  std::optional<errors::Error> error;
  bool ok() const { return !error.has_value(); }
};

// LineReader reads lines from a descriptor through a buffer of its own.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // The longest line an answer may be, its line end included; a longer one is read to its end and answers
  // empty, so that no input holds more than this in memory.
  static constexpr std::size_t kMaxLineSize = 65536;
  explicit LineReader(int fd, std::size_t buffer_size = kBufferSize, std::size_t max_line = kMaxLineSize);
  // ReadLine reads up to and including the next "\n".
  Line ReadLine();

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t max_line_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Interactive tells whether the user can be asked: the answer of the interactivity test, by default whether
// standard input is a terminal.
bool Interactive();

// ReadLine reads one answer from the prompt input through the process's one shared reader.
Line ReadLine();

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
