// The section "Remote Orphan Profiles": profiles the enrolment service holds for a business that config.json
// lacks.
#include <string>
#include <tuple>
#include <vector>

#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "internal/setup/api_client.h"
#include "platform/http/http.h"
#include "platform/json/binding.h"
#include "platform/text/format.h"

namespace quorvane::check {
namespace {

struct ServerProfile {
  std::string name;
  std::string did;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &ServerProfile::name), json::Field("did", &ServerProfile::did)};
  }
};

struct ServerProfileList {
  std::vector<ServerProfile> profiles;
  static constexpr auto JsonFields() { return std::tuple{json::Field("profiles", &ServerProfileList::profiles)}; }
};

constexpr std::string_view kSkipped = "Cannot fetch server profile list — remote orphan check skipped";

}  // namespace

void CheckRemoteOrphans(const config::Config& config, const config::Identity& identity, Report& report) {
  // The identity's own service, whatever QUORVANE_API_URL says: its token is meant for that host alone.
  auto customer = setup::PathSegment("customer id", identity.customer_id);
  if (!customer) {
    report.Warn(kSkipped);
    return;
  }
  http::Request options;
  options.headers = {{"Authorization", "Bearer " + identity.api_token}, {"Accept", "application/json"}};
  options.timeout = kFetchTimeout;
  options.max_body_bytes = kMaxBodyBytes;
  auto response =
      http::Get(text::Sprintf("https://%s/api/business/%s/profiles", EnrolmentHost(identity), *customer), options);
  // An error answer is no list: a refused token must not pass as a business without profiles.
  if (!response || response->status < 200 || response->status > 299) {
    report.Warn(kSkipped);
    return;
  }
  const std::vector<ServerProfile> listed =
      json::DecodeText<ServerProfileList>(response->body).value_or(ServerProfileList{}).profiles;
  if (listed.empty()) {
    report.Ok("No server profiles to check");
    return;
  }
  bool any = false;
  for (const ServerProfile& p : listed) {
    if (config.profiles.contains(p.name)) {
      continue;
    }
    report.Warn(console::SprintfBlanked(
        "Remote orphan: public/%s/did.json exists on server but not in local config\n    Remove with: "
        "quorvane-setup --remove %s",
        p.name, p.name));
    any = true;
  }
  if (!any) {
    report.Ok(console::SprintfBlanked("No remote orphan profiles (%d server profile(s), all in local config)",
                                      listed.size()));
  }
}

}  // namespace quorvane::check
