/*
 * Binds the program's prompts and progress lines to the shared console helpers, so that questions
 * read from one input and outside text is blanked in one way.
 */
#include "cmd/quorvane-gaiax/prompts.h"

#include <unistd.h>

#include <iostream>

#include "internal/console/ask.h"
#include "internal/console/prompt.h"
#include "internal/console/safe_text.h"
#include "platform/text/strings.h"

namespace quorvane::gaiaxcli {

console::SharedLineReader& Input() { return console::SharedInput(); }

std::string Safe(std::string_view text) { return console::Blanked(text); }

void Ok(std::string_view text) { std::cout << "  ✓ " << text << "\n"; }

void Note(std::string_view text) { std::cout << "  · " << text << "\n"; }

namespace {

// Confirm and IsYes both use this list, so an answer means the same to each.
constexpr std::string_view kYes[] = {"y", "yes", "o", "oui"};

}  // namespace

errors::Result<std::string> Ask(std::string_view label) {
  std::optional<std::string> answer =
      console::AskRequired(std::cout, std::string(label) + ": ", {.note = "", .repeat_prompt = false});
  if (!answer) {
    // The typed detail lets a caller tell the end of the input from other failures.
    return std::unexpected(errors::Typed(NoAnswer{}, "no answer"));
  }
  return std::move(*answer);
}

bool IsYes(std::string_view answer) { return console::IsYes(answer, {.words = kYes}); }

bool Confirm(std::string_view question) {
  return console::AskYesNo(std::cout, std::string(question) + " [y/N] ", {.words = kYes});
}

}  // namespace quorvane::gaiaxcli
