// Sections that wait for the provisioning engine's member sync state and enrolment client.
#include "cmd/quorvane-check/checks.h"

namespace quorvane::check {

void CheckMemberSync(const config::Config&, std::string_view, const std::filesystem::path&, Report&) {}
void CheckRemoteOrphans(const config::Config&, const config::Identity&, Report&) {}

}  // namespace quorvane::check
