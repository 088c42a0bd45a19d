// The enrolment service's staged copy of a business profile's DID document: what the key checks compare
// against when the domain does not serve the document yet.
#include "cmd/quorvane-check/checks.h"
#include "internal/didcore/document.h"
#include "internal/setup/api_client.h"
#include "platform/json/reader.h"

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

std::optional<StagedCopy> StagedRemoteDoc(const config::Config& config, const config::Profile& profile,
                                          std::string_view name) {
  const config::Identity* identity = config.IdentityFor(profile);
  if (identity == nullptr || identity->kind != "business" || identity->api_token.empty()) {
    return std::nullopt;
  }
  const std::string profile_id =
      profile.did.find(":public:") == std::string::npos ? std::string("active") : "public/" + std::string(name);
  const setup::APIClient client = setup::NewAPIClient(EnrolmentHost(*identity), identity->api_token);
  auto pulled = client.PullDIDDocument(identity->customer_id, profile_id);
  if (!pulled || pulled->id != profile.did) {
    return std::nullopt;
  }
  auto document = json::Parse(didcore::MarshalDIDDocument(*pulled, false));
  auto path = setup::DocumentPath(identity->customer_id, profile_id);
  if (!document || !path) {
    return std::nullopt;
  }
  // The address the copy was pulled from, so that a user can look at it.
  return StagedCopy{.document = *std::move(document), .address = client.base_url + *path};
}

}  // namespace quorvane::check
