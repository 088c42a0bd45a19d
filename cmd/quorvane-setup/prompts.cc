#include "cmd/quorvane-setup/prompts.h"

#include <iostream>

#include "internal/console/ask.h"
#include "internal/console/prompt.h"
#include "internal/setup/answer_checks.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setupcli {
namespace {

struct Answer {
  std::string text;
  bool ended = false;  // the input ended (or could not be read) before a line end
};

Answer AskLine(std::string_view prompt) {
  std::cout << prompt << std::flush;
  console::Line line = console::ReadLine();
  return Answer{std::move(line.text), !line.ok()};
}

// QuestionName is the prompt as a question is named in a message: without the blanks around it and the
// colon that ends it.
std::string_view QuestionName(std::string_view prompt) {
  std::string_view name = text::TrimSpace(prompt);
  if (name.ends_with(':')) {
    name.remove_suffix(1);
  }
  return text::TrimSpace(name);
}

// Ended is the failure of a question whose input ended before it was answered, on a line of its own.
std::unexpected<errors::Error> Ended(std::string_view prompt) {
  std::cout << "\n" << std::flush;
  std::string question(QuestionName(prompt));
  return std::unexpected(
      errors::Typed(InputEnded{question}, text::Sprintf("input ended before %q was answered", question)));
}

}  // namespace

std::string Ask(std::string_view prompt) { return AskLine(prompt).text; }

errors::Result<std::string> AskAnswer(std::string_view prompt) {
  Answer answer = AskLine(prompt);
  if (answer.text.empty() && answer.ended) {
    return Ended(prompt);
  }
  return std::move(answer.text);
}

errors::Result<std::string> AskRequired(std::string_view prompt) {
  std::optional<std::string> answer =
      console::AskRequired(std::cout, prompt, {.note = "  This field is required.\n", .repeat_prompt = true});
  if (!answer) {
    return Ended(prompt);
  }
  return std::move(*answer);
}

bool ConfirmAction(std::string_view prompt) {
  static constexpr std::string_view kYes[] = {"y"};
  return console::AskYesNo(std::cout, std::string(prompt) + " [y/N] ", {.words = kYes});
}

bool ValidateLabel(std::string_view label) { return setup::IsProfileLabel(label); }

}  // namespace quorvane::setupcli
