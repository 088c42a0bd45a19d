// The profiles of a home with what their keys look like: the signing key's age in the home's did.json and
// the key archives kept of each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::profilekeys {

// One profile as listed.
struct ProfileKeys {
  std::string name;
  std::string key_type;
  std::string did;
  bool active = false;
  std::optional<std::int64_t> age_days;  // the signing key's age in whole days, when the document says
  int archives = 0;                      // archive folders in its key folder
  int retired = 0;                       // its keys in the document's key history
};

// ListProfiles gives every profile of config.json in `home`, by name (byte for byte). Each name must be one
// folder name: its key folder's archives are counted. No did.json, or one that does not parse, leaves the
// ages unknown; one that is there and cannot be read (a pipe or a device in its place, say) fails.
errors::Result<std::vector<ProfileKeys>> ListProfiles(const std::filesystem::path& home);

}  // namespace quorvane::profilekeys
