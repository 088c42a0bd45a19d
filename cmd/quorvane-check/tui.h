// The full-screen interface of quorvane-check.
#pragma once

namespace quorvane::check {

// RunCheckTUI runs the checks under the interface on the alternate screen until the user quits, and gives 0.
// Without a terminal on standard input and output it draws and checks nothing; then, or when the interface
// fails, it prints "TUI error: ..." and gives 1. When the user leaves while the checks still run, it ends the
// process at once (status 0) instead of waiting for them.
int RunCheckTUI();

}  // namespace quorvane::check
