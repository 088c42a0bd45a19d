// What the verbose reports say about a file they name.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::console {

// FileStatInfo is " (N bytes)" with the file's size, or " (not found)" when its status cannot be read; it is
// appended directly to the path it describes.
std::string FileStatInfo(const std::filesystem::path& path);

}  // namespace quorvane::console
