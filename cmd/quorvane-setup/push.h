// --push [PROFILE] uploads the local DID documents to the enrolment service (publish::Push): a business
// document (or a published department document) to the business's account, a professional's document with
// its sidecar and history to the user's space; self-managed profiles have no upload channel and are told so.
// --remove ID deletes a profile from this machine: its entry and e-mail addresses in config.json, then its
// key folder and published-copy folder.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace quorvane::setupcli {

// RunPush pushes every profile the selector matches (its name or its signing key id; empty: all) and gives
// the exit status: 1 when none matched or one failed.
int RunPush(std::string_view selector);

// RunRemove removes the profile named by `id` (a profile name, or an e-mail address of emailMap) after the
// user confirms, and gives the exit status.
int RunRemove(std::string_view id);

}  // namespace quorvane::setupcli
