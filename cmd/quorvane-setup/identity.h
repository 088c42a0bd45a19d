// The identity helpers of the command line: token masking, an identity's enrolment client, the active
// profile's report, the listing and the account id rule. The identity records of an enrolment, the
// configuration as found and an identity's enrolment host are setup's (internal/setup/identities.h), named
// here for the commands that use them. They return errors; the command layer prints them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/didcore/resolve.h"
#include "internal/didcore/web_host.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/setup/identities.h"

namespace quorvane::setupcli {

// MaskToken shows a token without giving it away: "(none)" when empty, "****" under 24 bytes, else its first
// 8 bytes, "…" and its last 4.
std::string MaskToken(std::string_view token);

// The identity records of the set-ups, which the publishing commands use too.
using setup::AssignOrgProfiles;
using setup::BusinessIdentity;
using setup::ForgetProfile;
using setup::IdentityHost;
using setup::LoadConfigIfExists;
using setup::ProfessionalIdentity;
using setup::SelfHosted;
using setup::SelfHostedDomain;
using didcore::WebHost;

// IdentityClient is the enrolment client of an identity: its host and API token. The publishing commands
// that call it end the run with "Error: <reason>" and status 1 when the identity has no apiUrl and the
// environment cannot be resolved, as they always have.
setup::APIClient IdentityClient(const config::Identity& identity);

// SetActiveProfile makes the profile `name` active under the config lock and gives the report lines.
errors::Result<std::string> SetActiveProfile(std::string_view name);

// IdentityTable lists the identities of `config` in id order with their DID, organisation, customer,
// masked token, member and profiles, marking `active_id`; then the profiles under no identity. No line end
// at the end.
std::string IdentityTable(const config::Config& config, std::string_view active_id);

// CheckAccountID refuses an account id from the command line (a UUID, a customer id) that is not 1 to 64
// ASCII letters, digits and "-": the id names a profile, folders, a DID and request paths.
errors::Status CheckAccountID(std::string_view what, std::string_view id);

}  // namespace quorvane::setupcli
