// Terminal checks and the wait before a console window closes.
#pragma once

namespace quorvane::console {

// IsTerminal tells whether `fd` is a terminal (the terminal-mode query on it succeeds): false for files,
// pipes, redirections and descriptors that are not open.
bool IsTerminal(int fd);

// HoldForExit keeps a console window that a double-click opened from closing with the program's last
// message: when standard input is a terminal it prints "\n  Press q to quit..." on standard output and waits
// for q, Q, Esc or Ctrl+C (an escape sequence such as an arrow key is one key, not Esc), the end of input or a
// read error, then prints a line break. The terminal is in raw mode only while it waits and is restored on
// every way out, a terminating signal included. Without a terminal it returns at once and prints nothing, so
// scripted runs never block. It never fails.
void HoldForExit();

// HoldForExitOn is HoldForExit on other descriptors (tests drive it through a pseudo-terminal).
void HoldForExitOn(int in_fd, int out_fd);

}  // namespace quorvane::console
