/*
 * Opens the menu with the operations of MenuOperationsForRun and returns LaunchTUI's status.
 */
#include "cmd/quorvane-setup/tui.h"

#include "cmd/quorvane-setup/tui_app.h"
#include "cmd/quorvane-setup/tui_operations.h"

namespace quorvane::setupcli {

int RunMenu() { return LaunchTUI(MenuOperationsForRun()); }

}  // namespace quorvane::setupcli
