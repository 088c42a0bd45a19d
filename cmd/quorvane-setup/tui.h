// quorvane-setup's full-screen menu, as the program's entry opens it when it is started without arguments
// or with --tui first.
#pragma once

namespace quorvane::setupcli {

// RunMenu runs the menu with the program's operations and gives the exit status.
int RunMenu();

}  // namespace quorvane::setupcli
