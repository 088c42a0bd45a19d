#include "cmd/quorvane-service/signed_dir.h"

#include <unistd.h>

#include "cmd/quorvane-service/fsutil.h"
#include "platform/text/format.h"

namespace quorvane::service {

namespace fs = std::filesystem;

fs::path SignedDirPath() {
  const fs::path runtime = Env("XDG_RUNTIME_DIR");
  if (runtime.is_absolute() && CheckPrivateDir(runtime)) {
    return runtime / "Quorvane" / "signed";
  }
  return SystemTempDir() / text::Sprintf("Quorvane-%d", static_cast<long>(::geteuid())) / "signed";
}

}  // namespace quorvane::service
