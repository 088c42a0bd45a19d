// Enrolment by token: `--managed TOKEN UUID` finds out what kind of account the pair belongs to (a
// business, a member invite of a business, or a professional) and installs it; `professional --managed`
// does the same for a professional account without the detection. The installations themselves are
// setup's enrolments, which the full-screen menu calls too.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/quorvane-setup/dispatch.h"
#include "cmd/quorvane-setup/program.h"
#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/setup/enrolment.h"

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
int InstallProfessional(const TokenArgs& start, const setup::IndividualInfo& account, bool replace_keys);
int InstallBusinessManaged(const TokenArgs& start, const setup::BusinessInfo& business, bool replace_keys);

// MemberRequest is the member enrolment of an invite the token's service sent, as this program redeems it.
setup::MemberEnrolment MemberRequest(const setup::APIClient& client, std::string_view host,
                                     const setup::MemberInvite& invite);
// MemberSummary is what the command line and the menu show of a member enrolment.
std::string MemberSummary(const setup::MemberEnrolled& enrolled);

// PrintActiveHint tells how to make `name` the active profile when the configuration from before the
// installation named another one.
void PrintActiveHint(const std::optional<config::Config>& before, std::string_view name);

}  // namespace quorvane::setupcli
