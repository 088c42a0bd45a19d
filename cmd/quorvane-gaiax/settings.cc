#include "cmd/quorvane-gaiax/settings.h"

#include <iostream>

namespace quorvane::gaiaxcli {

void SaveSettings(const std::filesystem::path& path, const JoinSettings& settings) {
  if (auto saved = gaiax::SaveJoinSettings(path, settings); !saved) {
    std::cout << "Warning: could not save " << path.native() << ": " << saved.error().Text() << "\n";
  }
}

}  // namespace quorvane::gaiaxcli
