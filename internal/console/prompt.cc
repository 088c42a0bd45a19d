/*
 * Asks numbered questions on a replaceable output and reads the answers through one lazily made
 * reader. The input descriptor, reader, output and interactivity test live in a single static
 * state that the setters swap, each returning the old value so a caller can restore it. Choose
 * settles the default first, then asks only if Interactive agrees, looping until an answer
 * matches.
 */
#include "internal/console/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <utility>

#include "internal/console/console.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::console {
namespace {

struct PromptState {
  int input_fd = STDIN_FILENO;
  std::unique_ptr<SharedLineReader> reader;  // the shared reader, made on first use
  std::ostream* output = nullptr;      // none: std::cerr
  InteractiveTest interactive;         // none: standard input is a terminal
};

PromptState& State() {
  static PromptState state;
  return state;
}

std::ostream& Out() {
  std::ostream* out = State().output;
  return out != nullptr ? *out : std::cerr;
}

// ParseInt reads an optionally signed decimal whole number ("2", "02", "+2", "-1"); none for anything else.
std::optional<long long> ParseInt(std::string_view s) {
  // from_chars takes a leading "-" but no "+", so the plus is removed here; a second sign is
  // refused, or "+-1" would be read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      return std::nullopt;
    }
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Stopping before the end means trailing characters, so "2x" is no number; overflow is reported
  // through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool Interactive() {
  const InteractiveTest& test = State().interactive;
  return test ? test() : IsTerminal(STDIN_FILENO);
}

SharedLineReader& SharedInput() {
  PromptState& state = State();
  if (state.reader == nullptr) {
    state.reader = std::make_unique<SharedLineReader>(state.input_fd);
  }
  return *state.reader;
}

Line ReadLine() { return SharedInput().ReadLine(); }

std::string Choose(std::string_view title, std::span<const Choice> choices) {
  if (choices.empty()) {
    return "";
  }
  std::size_t def = 0;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].is_default) {
      def = i;
      break;
    }
  }
  if (!Interactive()) {
    return choices[def].label;
  }
  std::ostream& out = Out();
  out << text::Sprintf("\n%s\n", title);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    out << text::Sprintf("  %s %d) %s", i == def ? "*" : " ", i + 1, choices[i].label);
    if (!choices[i].detail.empty()) {
      out << "  " << choices[i].detail;
    }
    out << "\n";
  }
  for (;;) {
    out << text::Sprintf("Choice [%d]: ", def + 1) << std::flush;
    Line answer = ReadLine();
    // Text cut off by the end of input is ignored: "kee" without a line end gives the default, not
    // "keep".
    if (!answer.ok()) {
      out << "\n" << std::flush;
      return choices[def].label;
    }
    if (answer.text.empty()) {
      return choices[def].label;
    }
    // The range is checked before subtracting 1, so "0" and "-1" never become an index; "02"
    // parses to 2 and picks choices[1].
    if (auto n = ParseInt(answer.text); n && *n >= 1 && static_cast<std::size_t>(*n) <= choices.size()) {
      return choices[static_cast<std::size_t>(*n) - 1].label;
    }
    for (const Choice& c : choices) {
      if (text::EqualFoldASCII(answer.text, c.label)) {
        return c.label;
      }
    }
    out << text::Sprintf("  Please enter 1-%d.\n", choices.size());
  }
}

InteractiveTest SetInteractiveTest(InteractiveTest test) { return std::exchange(State().interactive, std::move(test)); }

int SetPromptInput(int fd) {
  PromptState& state = State();
  // Dropping the reader discards input it had buffered and invalidates references SharedInput gave
  // out; the next read makes one on the new descriptor. The old descriptor is returned, not
  // closed.
  state.reader.reset();
  return std::exchange(state.input_fd, fd);
}

std::ostream* SetPromptOutput(std::ostream* out) { return std::exchange(State().output, out); }

}  // namespace quorvane::console
