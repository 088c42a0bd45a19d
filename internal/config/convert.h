// Files written before identities existed: their top-level token keys and their conversion to one identity.
#pragma once

#include <optional>
#include <string>

#include "internal/config/config.h"
#include "platform/json/value.h"

namespace quorvane::config::internal {

// LegacyKeys are the top-level keys of a pre-identity file; read, never written.
struct LegacyKeys {
  std::string api_token;
  std::string customer_id;
  std::string api_url;
  std::optional<MemberConfig> member;

  // IsSet: the file carried an enrolment of its own (a token, a customer or a member block).
  bool IsSet() const { return !api_token.empty() || !customer_id.empty() || member.has_value(); }
};

// ReadLegacyKeys picks the legacy keys out of the parsed file. A key of the wrong type is skipped and the
// others still read, so a stray value cannot hide the enrolment the rest of the file records.
LegacyKeys ReadLegacyKeys(const json::Value& file);

// Convert turns the legacy enrolment into one identity that every profile belongs to, in memory, and sets
// the converted mark. It fails, changing nothing, when the profiles do not fit one identity.
errors::Status Convert(Config& config, const LegacyKeys& legacy);

// OrgDID gives the organisation DID that the profiles imply, or empty.
std::string OrgDID(const Config& config);

}  // namespace quorvane::config::internal
