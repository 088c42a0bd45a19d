#include "cmd/quorvane-gaiax/prompts.h"

#include <unistd.h>

#include <iostream>

#include "internal/console/prompt.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"

namespace quorvane::gaiaxcli {

console::SharedLineReader& Input() { return console::SharedInput(); }

std::string Safe(std::string_view text) { return text::TerminalSafe(text, text::Controls::kBlank); }

void Ok(std::string_view text) { std::cout << "  ✓ " << text << "\n"; }

void Note(std::string_view text) { std::cout << "  · " << text << "\n"; }

errors::Result<std::string> Ask(std::string_view label) {
  std::cout << label << ": " << std::flush;
  for (;;) {
    console::Line line = Input().ReadLine();
    std::string answer(text::TrimSpace(line.text));
    if (!answer.empty()) {
      return answer;
    }
    if (!line.ok()) {
      return std::unexpected(errors::Typed(NoAnswer{}, "no answer"));
    }
  }
}

bool IsYes(std::string_view answer) {
  const std::string a = text::ToLowerASCII(text::TrimSpace(answer));
  return a == "y" || a == "yes" || a == "o" || a == "oui";
}

bool Confirm(std::string_view question) {
  std::cout << question << " [y/N] " << std::flush;
  return IsYes(Input().ReadLine().text);
}

}  // namespace quorvane::gaiaxcli
