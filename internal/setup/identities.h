// The identity records of an enrolment and what the set-ups read of the home to make them: the did:web host
// of a DID, the self-hosted DID of a domain, the configuration as found, the business and professional
// identities and their ids, the enrolment host of an identity, the organisation's profiles taken under a business identity, and a profile
// forgotten by config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "platform/errors/errors.h"

namespace quorvane::setup {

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

// AssignOrgProfiles puts every profile under no identity that is not a professional's, and whose did:web
// host is the organisation's host or a subdomain of it (letter case aside), under `identity_id`.
void AssignOrgProfiles(config::Config& config, std::string_view identity_id, std::string_view org_did);

// IdentityHost is the enrolment host of an identity: its apiUrl without the scheme, or for none (or an
// empty apiUrl) the host of the run's environment, an error when that cannot be resolved.
errors::Result<std::string> IdentityHost(const config::Identity* identity);

// ForgetProfile deletes profile `name` and every e-mail address that names it from `config`. When it was
// the active profile, the one profile left becomes active, else none is (with several left the next
// command asks which, as when none is active): it then gives the name now active, empty for none. It gives
// nothing when the active profile stays as it was.
std::optional<std::string> ForgetProfile(config::Config& config, const std::string& name);

// MakeActive makes profile `name` the active one under the config lock and gives config.json as saved.
errors::Result<config::Config> MakeActive(std::string_view name);

// FindRemovableIdentity gives the identity `id` of `config` when it may be removed: present, able to name
// its folder, and used by no profile.
errors::Result<config::Identity> FindRemovableIdentity(const config::Config& config, std::string_view id);
// RemoveIdentity removes identity `id` from config.json under the config lock, checking again that it may
// be, and then its folder below identities.
errors::Status RemoveIdentity(std::string_view id);

}  // namespace quorvane::setup
