// The saved answers of join as the command line uses them: read and merged by the gaiax package, a save
// that fails told as a warning.
#pragma once

#include <filesystem>

#include "internal/gaiax/join_settings.h"

namespace quorvane::gaiaxcli {

using gaiax::JoinSettings;
using gaiax::LoadSettings;
using gaiax::MergeSettings;
using gaiax::SettingFlags;

// SaveSettings replaces join.json whole (0600, its folder made 0700); a failure is printed as a "Warning: "
// line and the run goes on.
void SaveSettings(const std::filesystem::path& path, const JoinSettings& settings);

}  // namespace quorvane::gaiaxcli
