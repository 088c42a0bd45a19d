/*
 * Turns answers, errors and progress into terminal output for the commands: a refusal is a plain
 * false, while ended input is an error that a caller can hand to PrintFailure for its text and
 * exit status.
 */
#include "cmd/quorvane-keytool/front_end.h"

#include <iostream>

#include "internal/console/ask.h"
#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"
#include "internal/profilekeys/headed_error.h"

namespace quorvane::keytool {

errors::Result<bool> Confirm(std::string_view question) {
  static constexpr std::string_view kYes[] = {"y"};
  switch (console::AskYesNoOrEnded(std::cout, question, {.words = kYes, .first_word = true})) {
    case console::YesNoAnswer::kYes:
      return true;
    case console::YesNoAnswer::kNo:
      std::cout << "Cancelled.\n" << std::flush;
      return false;
    case console::YesNoAnswer::kEnded:
      break;
  }
  std::cout << "\n" << std::flush;
  return std::unexpected(console::InputEndedError(question));
}

int PrintFailure(const errors::Error& error) {
  // Both parts are needed: a heading without a cause has nothing to print after the colon, so such
  // an error falls back to its whole text.
  if (const auto* heading = error.Detail<profilekeys::Heading>(); heading != nullptr && error.Cause() != nullptr) {
    std::cerr << console::Sprintf("%s: %v\n", console::Own{heading->text}, *error.Cause()) << std::flush;
  } else {
    console::PrintErrorText(error.Text());
  }
  return 1;
}

const console::Progress& Terminal() {
  static const console::Progress progress{std::cout, std::cerr};
  return progress;
}

}  // namespace quorvane::keytool
