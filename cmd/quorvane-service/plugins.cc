/*
 * Looks on disk for the web folders of the plug-ins and turns what it finds into the registry.
 * BuildPluginRegistry hands lists of relative names to FindPluginDir, which probes them with
 * IsDir; a folder found enables the Outlook or Thunderbird entry, while Chrome is enabled without
 * one.
 */
#include "cmd/quorvane-service/plugins.h"

#include <system_error>

#include "platform/text/format.h"

namespace quorvane::service {

namespace fs = std::filesystem;

bool IsDir(const fs::path& path) {
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable path instead of throwing.
  return fs::is_directory(path, ec);
}

fs::path FindPluginDir(const fs::path& base, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    // For base /opt/q/bin and "outlook" this tries /opt/q/bin/outlook, then /opt/q/outlook, so an
    // earlier name in the parent beats a later name in the base.
    for (const fs::path& dir : {base / candidate, base.parent_path() / candidate}) {
      if (IsDir(dir)) {
        return dir;
      }
    }
  }
  return {};
}

PluginRegistry BuildPluginRegistry(int static_port, const std::optional<fs::path>& exe_dir,
                                   const std::optional<fs::path>& program_files) {
  fs::path outlook;
  fs::path thunderbird;
  if (exe_dir) {
    outlook = FindPluginDir(*exe_dir, {"outlook-plugin", "outlook", "src/outlook-plugin", "windows/outlook-plugin",
                                       "src/plugins/outlook", "share/quorvane/outlook-plugin"});
    thunderbird = FindPluginDir(*exe_dir, {"thunderbird-plugin", "src/plugins/thunderbird"});
  }
  // Program Files is searched only when nothing was found beside the program.
  if (outlook.empty() && program_files) {
    outlook = FindPluginDir(*program_files, {"Quorvane/outlook"});
  }
  // The last place of the search, C:\Program Files, exists on Windows only.

  PluginRegistry registry;
  registry["outlook"] = Plugin{
      .name = "Outlook Add-in",
      .type = "office_addin",
      .static_dir = outlook,
      .static_url = outlook.empty() ? "" : text::Sprintf("https://localhost:%d/plugin/outlook/", static_port),
      .api_endpoints = {"/sign", "/verify-email", "/verify-attachment", "/health", "/cleanup", "/did"},
      .enabled = !outlook.empty(),
  };
  registry["chrome"] = Plugin{
      .name = "Chrome Extension",
      .type = "browser_extension",
      .api_endpoints = {"/sign", "/verify-did", "/verify-email", "/verify-attachment", "/health"},
      .enabled = true,
  };
  registry["thunderbird"] = Plugin{
      .name = "Thunderbird Add-on",
      .type = "mail_addon",
      .static_dir = thunderbird,
      .api_endpoints = {"/sign", "/verify-email", "/verify-attachment", "/health"},
      .enabled = !thunderbird.empty(),
  };
  return registry;
}

}  // namespace quorvane::service
