// The identity helpers that the enrolments, the identity commands and the publishing commands share:
// an optional configuration, the identity records of an enrolment and their ids, an identity's enrolment
// host and client, the active profile, the listing and token masking. They return errors; the command
// layer prints them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/didcore/resolve.h"
#include "internal/errors/errors.h"
#include "internal/setup/api_client.h"

namespace quorvane::setupcli {

// MaskToken shows a token without giving it away: "(none)" when empty, "****" under 24 bytes, else its first
// 8 bytes, "…" and its last 4.
std::string MaskToken(std::string_view token);

// WebHost is didcore's: the did:web host of a DID as written, which the set-ups name their domain by.
using didcore::WebHost;

// SelfHosted is the identity a self-managed set-up makes of a domain answer: the did:web DID that
// didcore::DIDForDomain gives (a port's colon written "%3A"; what DIDToURL refuses is refused) and the domain
// as that DID writes it, which the DNS records, the DNSSEC anchor and the summary use.
struct SelfHosted {
  std::string domain;
  std::string did;
};
errors::Result<SelfHosted> SelfHostedDomain(std::string_view answer);

// LoadConfigIfExists loads config.json of the home directory; none when it cannot be loaded for any reason.
std::optional<config::Config> LoadConfigIfExists();

// BusinessIdentity builds the business identity of an enrolment (kind "business", `role` "org" or
// "member") and its id: the id already held for this customer and role, so that enrolling again reuses it,
// else a fresh one made from the organisation's did:web host. An id that could not name its own folder
// below identities is refused.
errors::Result<config::IdentityEntry> BusinessIdentity(const config::Config* existing, std::string_view role,
                                                       std::string_view org_did, std::string_view did,
                                                       std::string_view customer_id, std::string_view token,
                                                       std::string_view host);

// ProfessionalIdentity builds a professional's identity and its id: the one already held for this
// customer, else "professional", else (that id being taken) one made from the customer id.
errors::Result<config::IdentityEntry> ProfessionalIdentity(const config::Config* existing, std::string_view did,
                                                           std::string_view customer_id, std::string_view token,
                                                           std::string_view host);

// IdentityHost is the enrolment host of an identity: its apiUrl without the scheme, or for none (or an
// empty apiUrl) the host of the run's environment (which ends the run when it cannot be resolved).
std::string IdentityHost(const config::Identity* identity);
// IdentityClient is the enrolment client of an identity: its host and API token.
setup::APIClient IdentityClient(const config::Identity& identity);

// SetActiveProfile makes the profile `name` active under the config lock and gives the report lines.
errors::Result<std::string> SetActiveProfile(std::string_view name);

// ForgetProfile deletes profile `name` and every e-mail address that names it from `config`. When it was
// the active profile, the one profile left becomes active, else none is (with several left the next
// command asks which, as when none is active): it then gives the name now active, empty for none. It gives
// nothing when the active profile stays as it was.
std::optional<std::string> ForgetProfile(config::Config& config, const std::string& name);

// IdentityTable lists the identities of `config` in id order with their DID, organisation, customer,
// masked token, member and profiles, marking `active_id`; then the profiles under no identity. No line end
// at the end.
std::string IdentityTable(const config::Config& config, std::string_view active_id);

// CheckAccountID refuses an account id from the command line (a UUID, a customer id) that is not 1 to 64
// ASCII letters, digits and "-": the id names a profile, folders, a DID and request paths.
errors::Status CheckAccountID(std::string_view what, std::string_view id);

}  // namespace quorvane::setupcli
