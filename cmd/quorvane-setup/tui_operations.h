// The operations the full-screen menu runs after a form or a profile selector: the set-ups and the removal
// call setup's workflows, which the command line calls too. They take their inputs as arguments, print
// nothing (the installer's step lines are discarded; what finishing a pending rotation said, and the lines
// of the operations shared with the command line, come back with the outcome), never end the process, and
// give a summary or an error. Each runs on the runner's worker and shares nothing with the event loop.
#pragma once

#include <memory>
#include <string>

#include "cmd/quorvane-setup/patches.h"
#include "cmd/quorvane-setup/tui_app.h"
#include "cmd/quorvane-setup/tui_messages.h"
#include "cmd/quorvane-setup/tui_sink.h"
#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/setup/api_records.h"
#include "internal/setup/dns_records.h"

namespace quorvane::setupcli {

// DoSelfManagedSetup installs a fresh self-hosted organisation identity as profile "active".
OperationOutcome DoSelfManagedSetup(const SelfManagedInput& in, const setup::AnchorOptions& anchor = {});

// DoManagedSetup enrols by token: the token's environment checked (on a fresh machine it settles the
// session's), the account id checked, the kind of account found, then the member, professional or business
// installation. Business and professional accounts pass the re-enrolment guard first, without the
// --replace-keys the menu does not offer.
OperationOutcome DoManagedSetup(const ManagedInput& in);
// TokenAccount is what an enrolment by token starts from: the token's enrolment host and a client of it,
// the token and the account id.
struct TokenAccount {
  std::string host;
  setup::APIClient client;
  std::string token;
  std::string id;
};
OperationOutcome DoBusinessSetup(const TokenAccount& start, const setup::BusinessInfo& business,
                                 const ManagedInput& in);
OperationOutcome DoProfessionalSetup(const TokenAccount& start, const setup::IndividualInfo& account);

// DoActivate puts an existing installation under the business identity of the token and customer id, and
// pushes its did.json when it has one; the push's step shows whether that worked.
OperationOutcome DoActivate(const ActivateInput& in);

// DoDeploySetup adds a department profile's keys to the organisation document the enrolment service holds.
OperationOutcome DoDeploySetup(const DeployInput& in);

// DoAddProfile adds a staff or department profile under the installation's organisation.
OperationOutcome DoAddProfile(const AddProfileInput& in);

// DoRemoveProfile removes profile `name` from config.json (and the e-mail addresses that name it) under the
// config lock, and only once that is saved deletes its folders keys/NAME, public/NAME and, for an
// individual profile, user/NAME. A profile of a professional identity gets a note that its remote copy is
// still published.
OperationOutcome DoRemoveProfile(const std::string& name);

// DoSwitchProfile makes profile `name` the active one and gives the command line's report.
OperationOutcome DoSwitchProfile(const std::string& name);

// The operations shared with the command line, run with the menu's own sink; their lines come back as the
// outcome's output. MenuPull pulls for the configuration the menu holds (none: "no config.json found"); a
// pull that wrote nothing and warned fails with "no DID document was pulled".
OperationOutcome MenuPull(std::shared_ptr<const config::Config> cfg);
OperationOutcome MenuUpdateDNSSEC(const setup::AnchorOptions& anchor = AnchorOptionsFromEnvironment());
OperationOutcome MenuDNSRecords();

// MenuOperationsForRun gives the operations above and the shared ones, as the program runs them.
MenuOperations MenuOperationsForRun();

}  // namespace quorvane::setupcli
