// The questions the programs ask on the console, answered through the process's one shared reader of
// standard input: a question that needs an answer, and a yes/no question. Each program keeps its own texts,
// the stream its questions go to, and the words it takes for yes.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::console {

// YesWords are the answers a program takes for yes: compared with the answer trimmed of blanks and in any
// case, or with its first word only.
struct YesWords {
  std::span<const std::string_view> words;
  bool first_word = false;
};

// IsYes reads an answer as `yes` says.
bool IsYes(std::string_view answer, const YesWords& yes);

// AskYesNo writes `question` to `out`, reads one line and tells whether it is a yes; an empty line, anything
// else and the end of the input are no.
bool AskYesNo(std::ostream& out, std::string_view question, const YesWords& yes);

// YesNoAnswer is the answer to a yes/no question, or the end of the input before any line.
enum class YesNoAnswer { kNo, kYes, kEnded };

// AskYesNoOrEnded is AskYesNo for a question whose end of input is not a no: a script whose input ran out
// before the question must not read as a refusal.
YesNoAnswer AskYesNoOrEnded(std::ostream& out, std::string_view question, const YesWords& yes);

// InputEnded is the detail of a question that the input ended before it was answered.
struct InputEnded {
  std::string question;
};

// InputEndedError is the failure of such a question, in the words every program of the suite uses: "input
// ended before %q was answered", the question named without the blanks around it, a closing colon or a
// closing "[y/N]".
errors::Error InputEndedError(std::string_view prompt);

// How AskRequired asks again after an empty answer: the note written first (may be empty), and whether the
// prompt is written again.
struct AskAgain {
  std::string_view note;
  bool repeat_prompt = true;
};

// AskRequired writes `prompt` to `out` and reads lines until one is not empty once trimmed, which it gives
// trimmed; after each empty one it asks again as `again` says. Nothing when the input ends (or cannot be
// read) first: the caller says so in its own words.
std::optional<std::string> AskRequired(std::ostream& out, std::string_view prompt, const AskAgain& again);

}  // namespace quorvane::console
