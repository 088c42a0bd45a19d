// The console lines and questions of quorvane-gaiax: progress marks on standard output, questions answered
// through the program's one shared reader of standard input (the manual DNS-01 step waits on the same one).
#pragma once

#include <string>
#include <string_view>

#include "internal/console/shared_reader.h"
#include "platform/errors/errors.h"

namespace quorvane::gaiaxcli {

// NoAnswer is the detail of an `Ask` that met the end of the input: main prints "\nno answer" on standard
// error and ends with status 2.
struct NoAnswer {};

// Input is the program's one shared reader of standard input.
console::SharedLineReader& Input();

// Safe is outside text (a service's error, reason, check, message or criterion) made fit for the terminal.
std::string Safe(std::string_view text);

// Ok prints "  ✓ " and the text; Note prints "  · " and the text.
void Ok(std::string_view text);
void Note(std::string_view text);

// Ask prints the label and ": " and reads lines until one is not empty once trimmed; the end of the input
// before that gives a NoAnswer error.
errors::Result<std::string> Ask(std::string_view label);

// Confirm prints the question and " [y/N] " and reads one line: yes for "y", "yes", "o" or "oui" in any
// case and with blanks around; anything else, an empty line and the end of the input are no.
bool Confirm(std::string_view question);

// IsYes is Confirm's reading of an answer.
bool IsYes(std::string_view answer);

}  // namespace quorvane::gaiaxcli
