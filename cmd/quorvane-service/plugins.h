// The registry of the three plug-ins the service knows (Outlook add-in, Chrome extension, Thunderbird
// add-on), built once at start-up from the folders of their web files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/binding.h"

namespace quorvane::service {

struct Plugin {
  std::string name;
  std::string type;                  // "office_addin", "browser_extension" or "mail_addon"
  std::filesystem::path static_dir;  // never written out; empty when no folder was found
  std::string static_url;
  std::vector<std::string> api_endpoints;
  bool enabled = false;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("name", &Plugin::name),
        json::Field("type", &Plugin::type),
        json::Field("static_url", &Plugin::static_url, json::kOmitEmpty),
        json::Field("api_endpoints", &Plugin::api_endpoints),
        json::Field("enabled", &Plugin::enabled),
    };
  }
};

// PluginRegistry maps a plug-in key ("chrome", "outlook", "thunderbird") to its entry.
using PluginRegistry = std::map<std::string, Plugin>;

// IsDir holds when `path` exists and is a folder.
bool IsDir(const std::filesystem::path& path);

// FindPluginDir tries each candidate under `base` and then under the parent of `base`; the first folder
// found, or empty.
std::filesystem::path FindPluginDir(const std::filesystem::path& base, const std::vector<std::string>& candidates);

// BuildPluginRegistry searches the plug-in folders beside the program `exe_dir` (none when the program's
// path is unknown: nothing is looked for in the working directory) and under `program_files` (none when
// unset or relative), for a static server on `static_port`.
PluginRegistry BuildPluginRegistry(int static_port, const std::optional<std::filesystem::path>& exe_dir,
                                   const std::optional<std::filesystem::path>& program_files);

}  // namespace quorvane::service
