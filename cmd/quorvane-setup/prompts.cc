/*
 * Puts questions on standard output and reads the answers through the shared prompt reader. Ask
 * and ConfirmAction give a plain value even when the input ends, while the functions returning
 * errors::Result report that end as the error built by Ended. ValidateLabel asks nothing and hands
 * the label to the setup library's check.
 */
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

// Ended is the failure of a question whose input ended before it was answered, on a line of its own.
std::unexpected<errors::Error> Ended(std::string_view prompt) {
  std::cout << "\n" << std::flush;
  return std::unexpected(console::InputEndedError(prompt));
}

}  // namespace

std::string Ask(std::string_view prompt) { return AskLine(prompt).text; }

errors::Result<std::string> AskAnswer(std::string_view prompt) {
  Answer answer = AskLine(prompt);
  // Text cut off by the end of the input still counts: "abc" without a newline is returned. An
  // empty line is a valid empty answer; only an end with no text is an error.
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

errors::Result<bool> ConfirmOrEnded(std::string_view prompt) {
  static constexpr std::string_view kYes[] = {"y"};
  switch (console::AskYesNoOrEnded(std::cout, std::string(prompt) + " [y/N] ", {.words = kYes})) {
    case console::YesNoAnswer::kYes:
      return true;
    case console::YesNoAnswer::kNo:
      return false;
    case console::YesNoAnswer::kEnded:
      // Leaves the switch for the error below, so an ended input is not taken for a no.
      break;
  }
  return Ended(prompt);
}

bool ConfirmAction(std::string_view prompt) {
  static constexpr std::string_view kYes[] = {"y"};
  return console::AskYesNo(std::cout, std::string(prompt) + " [y/N] ", {.words = kYes});
}

bool ValidateLabel(std::string_view label) { return setup::IsProfileLabel(label); }

}  // namespace quorvane::setupcli
