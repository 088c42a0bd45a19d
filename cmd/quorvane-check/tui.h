// The full-screen interface of quorvane-check.
#pragma once

namespace quorvane::check {

// RunCheckTUI runs the checks under the interface on the alternate screen until the user quits. When the
// interface fails it prints "TUI error: %v". It gives 0 either way; when the user leaves while the checks
// still run, it ends the process at once (status 0) instead of waiting for them.
int RunCheckTUI();

}  // namespace quorvane::check
