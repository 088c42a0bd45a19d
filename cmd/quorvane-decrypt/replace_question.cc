/*
 * Turns a list of files in the way into one console question, and answers no when the list is
 * empty or there is no console to ask on.
 */
#include "cmd/quorvane-decrypt/replace_question.h"

#include <iostream>
#include <vector>

#include "internal/console/prompt.h"
#include "internal/console/safe_text.h"

namespace quorvane::decrypt {

bool MayReplace(std::span<const std::string> existing) {
  if (existing.empty() || !console::Interactive()) {
    return false;
  }
  std::cout << std::flush;  // the progress lines so far come before the question
  std::string title = existing.size() == 1 ? "The decrypted output would replace a file that is already there:"
                                           : "The decrypted output would replace files that are already there:";
  for (const std::string& path : existing) {
    title += console::Sprintf("\n  %s", path);
  }
  const std::vector<console::Choice> choices = {
      {"keep", "leave it as it is and write nothing", true},
      {"replace", "write the decrypted output over it", false},
  };
  // Choose gives back the label that was picked, so this string has to stay equal to the second
  // choice's label; otherwise a pick of replace would count as keep.
  return console::Choose(title, choices) == "replace";
}

}  // namespace quorvane::decrypt
