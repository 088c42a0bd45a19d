// The static server: signed sidecars under /signed/, plug-in files under /plugin/<key>/, and the Outlook
// add-in's files at the root. Only regular files whose real path lies inside their folder are served;
// everything else is the plain 404.
#pragma once

#include <filesystem>
#include <string_view>

#include "cmd/quorvane-service/plugins.h"
#include "platform/https/https.h"

namespace quorvane::service {

// MediaType gives the type for the extension of `name` (the text from its last "." after the last "/" or
// "\"), "application/octet-stream" when there is none or it is unknown.
std::string_view MediaType(std::string_view name);

// ServeFileFromDir answers with the file `name` of `dir`, or 404.
void ServeFileFromDir(const std::filesystem::path& dir, std::string_view name, https::Response& res);

// HandleStaticRequest gives the static server's one handler. `signed_dir` is empty when staging is off.
https::Handler HandleStaticRequest(const std::filesystem::path& signed_dir, const PluginRegistry& plugins);

}  // namespace quorvane::service
