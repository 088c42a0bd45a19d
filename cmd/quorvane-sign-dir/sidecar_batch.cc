#include "cmd/quorvane-sign-dir/sidecar_batch.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <map>
#include <string>

#include "internal/vrfy/vrfy.h"

namespace quorvane::signdir {

namespace fs = std::filesystem;

void SweepLeftovers(const fs::path& dir, const PathList& files) {
  std::map<fs::path, std::vector<std::string>> sidecars;  // folder -> the names of its sidecars
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path file = dir / files[i];
    sidecars[file.parent_path()].push_back(vrfy::SidecarPath(file).filename().native());
  }
  for (const auto& [folder, names] : sidecars) {
    // What could not be removed is no reason to sign less; it stays for a later run.
    (void)files::RemoveStaleTempFilesOf(folder, names);
  }
}

void KillHook(files::AtomicFileBatch& batch) {
  const char* value = std::getenv(std::string(kKillAfterVariable).c_str());
  const long limit = value == nullptr ? 0 : std::strtol(value, nullptr, 10);
  if (limit <= 0) {
    return;
  }
  batch.OnStep([limit, count = std::make_shared<std::atomic<long>>(0)] {
    if (count->fetch_add(1) + 1 == limit) {
      ::raise(SIGKILL);
    }
  });
}

}  // namespace quorvane::signdir
