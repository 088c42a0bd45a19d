// Terminal checks and the wait before a console window closes.
#pragma once

#include <string>

namespace quorvane::console {

// IsTerminal tells whether `fd` is a terminal (the terminal-mode query on it succeeds): false for files,
// pipes, redirections and descriptors that are not open.
bool IsTerminal(int fd);

// NotATerminal says why a full-screen interface cannot run on `in_fd` and `out_fd` (standard input and
// output unless given): "standard output is not a terminal", "standard input is not a terminal", or both
// named; empty when both are terminals. A program checks it before it draws anything, so that no escape
// byte reaches a file or a pipe.
std::string NotATerminal(int in_fd = 0, int out_fd = 1);

// HoldForExit keeps a console window that a double-click opened from closing with the program's last
// message: when standard input and standard output are both terminals it prints "\n  Press q to quit..." on
// standard output and waits for q, Q, Esc or Ctrl+C (an escape sequence such as an arrow key is one key, not
// Esc), the end of input or a read error, then prints a line break. The terminal is in raw mode only while it
// waits and is restored on every way out, a terminating signal included. When either is not a terminal it
// returns at once and prints nothing: scripted runs never block, and output piped on (`| head`) never ends
// with a prompt nobody sees. It never fails.
void HoldForExit();

// HoldForExitOn is HoldForExit on other descriptors (tests drive it through a pseudo-terminal).
void HoldForExitOn(int in_fd, int out_fd);

}  // namespace quorvane::console
