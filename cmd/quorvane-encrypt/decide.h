// The decisions quorvane-encrypt makes before it encrypts.
#pragma once

#include <string>
#include <string_view>

#include "cmd/quorvane-encrypt/request.h"

namespace quorvane::encrypt {

// UseTUI tells whether the full-screen interface shows this run: asked for with --tui, or by default when
// no flag asks for other output (--verbose, --out) and both standard output and standard input are
// terminals (a list piped into a loop of runs is no one's keys); --no-tui always wins.
bool UseTUI(const Request& request, bool stdout_is_terminal, bool stdin_is_terminal = true);

// ClassifyRecipient names the form of a recipient text for the verbose report.
std::string ClassifyRecipient(std::string_view recipient);

// AskRecipient asks for the recipient on the console when none was given and the user can be asked; it
// gives the trimmed answer, or "" when nobody can be asked or nothing was typed.
std::string AskRecipient();

}  // namespace quorvane::encrypt
