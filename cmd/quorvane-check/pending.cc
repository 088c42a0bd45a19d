// The section that waits for the provisioning engine's member sync state.
#include "cmd/quorvane-check/checks.h"

namespace quorvane::check {

void CheckMemberSync(const config::Config&, std::string_view, const std::filesystem::path&, Report&) {}

}  // namespace quorvane::check
