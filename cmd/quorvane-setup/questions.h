// The question sequences of the interactive set-ups: the organisation's own identity (self-managed), the
// purpose of a new key, and a new profile under the organisation of the existing config.json. Each fills
// the installer's UserInfo; nothing is written while they ask.
#pragma once

#include <filesystem>

#include "internal/errors/errors.h"
#include "internal/setup/install.h"

namespace quorvane::setupcli {

errors::Result<setup::UserInfo> CollectUserInfo();
errors::Result<setup::UserInfo> CollectKeyPurpose(setup::UserInfo info);
errors::Result<setup::UserInfo> CollectProfileInfo(const std::filesystem::path& home);

}  // namespace quorvane::setupcli
