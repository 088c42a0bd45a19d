/*
 * Reads TMPDIR afresh on each call; an unset one becomes an empty path, which is not absolute.
 */
#include "platform/files/temp_folder.h"

#include <cstdlib>

namespace quorvane::files {

namespace fs = std::filesystem;

fs::path SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = tmp == nullptr ? fs::path() : fs::path(tmp);
  return dir.is_absolute() ? dir : fs::path("/tmp");
}

}  // namespace quorvane::files
