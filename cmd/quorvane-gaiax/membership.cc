/*
 * Turns a membership credential into one status line. The credential's own validity is checked
 * first, and a registry is asked only when it is valid and names a live status, so an expired
 * membership costs no request.
 */
#include "cmd/quorvane-gaiax/membership.h"

namespace quorvane::gaiaxcli {

std::optional<trustregistry::Client> MembershipClient(const gaiax::Credential& membership) {
  const json::Value* status = membership.payload.Find("credentialStatus");
  if (status == nullptr || !status->is_object() || status->StringAt("type") != "TRQPAuthorization" ||
      status->StringAt("id").empty()) {
    return std::nullopt;
  }
  std::string_view base = status->StringAt("id");
  if (base.ends_with("/authorization")) {
    base.remove_suffix(std::string_view("/authorization").size());
  }
  trustregistry::Client client = trustregistry::NewClient(base);
  client.timeout = std::chrono::seconds(10);
  if (std::string_view action = status->StringAt("authorization_id"); !action.empty()) {
    client.action = std::string(action);
  }
  return client;
}

std::string StatusText(const trustregistry::AuthResult& answer) {
  if (answer.authorized && answer.from_cache) {
    return "ACTIVE (cached " + answer.cache_age_text + ")";
  }
  if (answer.authorized) {
    return "ACTIVE (asked live)";
  }
  // The order decides: an answer that names the entity as not active reads as suspended even if
  // is_error is also set, and whatever matches no earlier case is not a member.
  if (answer.member_status == trustregistry::kStatusNotActive) {
    return "SUSPENDED (asked live)";
  }
  if (answer.is_error) {
    return "unknown: registry unreachable";
  }
  return "NOT A MEMBER (asked live)";
}

std::string MembershipStatus(const gaiax::Credential& membership, std::string_view holder, const text::Time& now) {
  if (gaiax::ValidityText validity = membership.Validity(now); !validity.valid) {
    return validity.text;
  }
  std::optional<trustregistry::Client> client = MembershipClient(membership);
  if (!client) {
    return "valid (no live status)";
  }
  return StatusText(client->QueryAuthorization(membership.issuer, holder));
}

}  // namespace quorvane::gaiaxcli
