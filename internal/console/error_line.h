// The one way a program says that something failed: "Error: <text>" on standard error, its outside text made
// terminal-safe (see safe_text.h).
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "internal/console/safe_text.h"
#include "platform/errors/errors.h"

namespace quorvane::console {

// ErrorLine is "Error: <the error's text>", made safe, without a line break.
std::string ErrorLine(const errors::Error& error);

// PrintError writes ErrorLine and a line break to `out` (standard error unless a test says otherwise).
void PrintError(const errors::Error& error, std::ostream& out = std::cerr);

// PrintErrorText writes "Error: " and a message already composed (its line breaks kept, any other control
// character in it escaped) to standard error.
void PrintErrorText(std::string_view message, std::ostream& out = std::cerr);

// PrintErrorf writes "Error: " and a line formatted as console::Sprintf formats it (every text argument made
// safe) to standard error.
template <class... Args>
void PrintErrorf(std::string_view format, const Args&... args) {
  std::cerr << "Error: " << Sprintf(format, args...) << "\n" << std::flush;
}

}  // namespace quorvane::console
