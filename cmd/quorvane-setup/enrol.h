// Enrolment by token: `--managed TOKEN UUID` finds out what kind of account the pair belongs to (a
// business, a member invite of a business, or a professional) and installs it; `professional --managed`
// does the same for a professional account without the detection. The three installers are shared with the
// business managed mode and the full-screen menu.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/quorvane-setup/dispatch.h"
#include "cmd/quorvane-setup/program.h"
#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/setup/api_client.h"

namespace quorvane::setupcli {

// TokenArgs is what every command with a TOKEN and an account id starts from: both read from the positional
// arguments, the id checked, the run's environment settled from the token, a client of its enrolment
// service.
struct TokenArgs {
  std::string token;
  std::string id;
  config::Environment environment;
  std::string host;
  setup::APIClient client;
};

// StartWithToken gives the TokenArgs of parsed flags; with fewer than two positional arguments it prints
// `usage`, and an id that is no account id (named `id_name`) or a token of another environment is refused.
OrExit<TokenArgs> StartWithToken(const flag::Set& flags, std::string_view usage, std::string_view id_name);

int RunManaged(const Args& args);
int RunProfessionalManaged(const Args& args);

// InstallProfessional and InstallBusinessManaged guard, ask, install and print for the command line, and
// give the exit status.
int InstallProfessional(const setup::APIClient& client, std::string_view host, std::string_view token,
                        std::string_view uuid, const setup::IndividualInfo& account, bool replace_keys);
int InstallBusinessManaged(const setup::APIClient& client, std::string_view host, std::string_view token,
                           std::string_view customer_id, const setup::BusinessInfo& business, bool replace_keys);

// InstallMember installs a member invite, redeems it and stores the member token under the config lock.
// Progress goes to `out`, what became of a pending rotation to `said`; it gives the summary, or the first failure (nothing is written when the service's
// slug is not a profile label). A failed redemption keeps the keys and configuration it installed.
errors::Result<std::string> InstallMember(const setup::APIClient& client, std::string_view host,
                                          const setup::MemberInvite& invite, std::ostream& out,
                                          std::ostream& said);

// PrintActiveHint tells how to make `name` the active profile when the configuration from before the
// installation named another one.
void PrintActiveHint(const std::optional<config::Config>& before, std::string_view name);

}  // namespace quorvane::setupcli
