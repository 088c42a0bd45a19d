// The question sequences of the interactive set-ups: the organisation's own identity (self-managed), the
// purpose of a new key, and a new profile under the organisation of the existing config.json. Each fills
// the installer's UserInfo; nothing is written while they ask.
#pragma once

#include <filesystem>

#include "platform/errors/errors.h"
#include "internal/setup/home_setups.h"
#include "internal/setup/install.h"

namespace quorvane::setupcli {

// CollectUserInfo asks for the domain, looks for the document the DID starts from (the home's did.json,
// else the published one: setup::FindSelfManagedStart, put into `seen` when given) and asks the questions of
// a fresh organisation or of a key added to that document. An address that could not be checked is said so,
// and the answers go on only when the user confirms that nothing is published there (a `seen` start with
// `unchecked` set then means confirmed); else it fails and nothing is written.
errors::Result<setup::UserInfo> CollectUserInfo(setup::SelfManagedStart* seen = nullptr);
errors::Result<setup::UserInfo> CollectKeyPurpose(setup::UserInfo info);
errors::Result<setup::UserInfo> CollectProfileInfo(const std::filesystem::path& home);

}  // namespace quorvane::setupcli
