// The business set-up modes: self-managed (an organisation hosting its own did:web document, set up
// interactively), managed (a business account by token and customer id), profile (a staff or department
// profile under the existing organisation), activate (an existing self-managed installation becomes a
// managed one) and deploy (a department profile from the command line).
#pragma once

#include <string_view>

#include "cmd/quorvane-setup/dispatch.h"
#include "internal/config/config.h"

namespace quorvane::setupcli {

// Each takes the arguments that followed the word business, its mode word among them.
int RunBusinessSelfManaged(const Args& args);
int RunBusinessManaged(const Args& args);
int RunBusinessProfile(const Args& args);
int RunBusinessActivate(const Args& args);
int RunBusinessDeploy(const Args& args);

}  // namespace quorvane::setupcli
