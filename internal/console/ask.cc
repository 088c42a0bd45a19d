/*
 * Writes questions to the caller's stream and judges the lines that ReadLine returns. Each
 * question is flushed before the read, so it is visible while the program waits. Both yes/no
 * functions decide through IsYes, and an answer's text is looked at before the end of input.
 */
#include "internal/console/ask.h"

#include <algorithm>

#include "internal/console/prompt.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::console {

bool IsYes(std::string_view answer, const YesWords& yes) {
  std::string_view word = text::TrimSpace(answer);
  if (yes.first_word) {
    word = word.substr(0, std::min(word.find_first_of(" \t\r\n\v\f"), word.size()));
  }
  // Only the answer is lowered, so `yes.words` must be in lower case to match.
  const std::string lower = text::ToLowerASCII(word);
  return std::ranges::find(yes.words, std::string_view(lower)) != yes.words.end();
}

bool AskYesNo(std::ostream& out, std::string_view question, const YesWords& yes) {
  out << question << std::flush;
  return IsYes(ReadLine().text, yes);
}

YesNoAnswer AskYesNoOrEnded(std::ostream& out, std::string_view question, const YesWords& yes) {
  out << question << std::flush;
  const Line line = ReadLine();
  if (IsYes(line.text, yes)) {
    return YesNoAnswer::kYes;
  }
  return line.text.empty() && !line.ok() ? YesNoAnswer::kEnded : YesNoAnswer::kNo;
}

errors::Error InputEndedError(std::string_view prompt) {
  std::string_view name = text::TrimSpace(prompt);
  // The marker goes before the colon, so "Continue: [y/N]" becomes "Continue".
  if (name.ends_with("[y/N]")) {
    name.remove_suffix(std::string_view("[y/N]").size());
    name = text::TrimSpace(name);
  }
  if (name.ends_with(':')) {
    name.remove_suffix(1);
  }
  std::string question(text::TrimSpace(name));
  std::string message = text::Sprintf("input ended before %q was answered", question);
  return errors::Typed(InputEnded{std::move(question)}, std::move(message));
}

std::optional<std::string> AskRequired(std::ostream& out, std::string_view prompt, const AskAgain& again) {
  out << prompt << std::flush;
  for (;;) {
    const Line line = ReadLine();
    std::string answer(text::TrimSpace(line.text));
    // Testing the text before ok() lets a last line without a line break still count as an answer.
    if (!answer.empty()) {
      return answer;
    }
    if (!line.ok()) {
      return std::nullopt;
    }
    out << again.note;
    if (again.repeat_prompt) {
      out << prompt;
    }
    out << std::flush;
  }
}

}  // namespace quorvane::console
