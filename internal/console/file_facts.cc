/*
 * Turns a stat call into a suffix for a path; links are followed, so the size is the target's.
 */
#include "internal/console/file_facts.h"

#include <sys/stat.h>

#include <cstdint>

#include "platform/text/format.h"

namespace quorvane::console {

std::string FileStatInfo(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return " (not found)";
  }
  return text::Sprintf(" (%d bytes)", static_cast<std::int64_t>(st.st_size));
}

}  // namespace quorvane::console
