// The enrolment service's staged copy of a business profile's DID document.
#include "cmd/quorvane-check/checks.h"

namespace quorvane::check {

std::string EnrolmentHost(const config::Identity& identity) {
  std::string_view host = identity.api_url;
  if (host.empty()) {
    return std::string(config::EffectiveEnvironment().APIHost());
  }
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  }
  if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  return std::string(host);
}

std::optional<StagedCopy> StagedRemoteDoc(const config::Config&, const config::Profile&, std::string_view) {
  return std::nullopt;  // the enrolment service's client is not in this build yet
}

}  // namespace quorvane::check
