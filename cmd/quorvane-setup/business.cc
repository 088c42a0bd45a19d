#include "cmd/quorvane-setup/business.h"

#include <iostream>
#include <string>

#include "cmd/quorvane-setup/enrol.h"
#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "cmd/quorvane-setup/questions.h"
#include "cmd/quorvane-setup/trusted_registries.h"
#include "internal/console/progress.h"
#include "internal/console/safe_text.h"
#include "internal/setup/api_client.h"
#include "internal/setup/home_setups.h"
#include "internal/setup/install.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

std::string InvalidProfileName(std::string_view name) {
  return console::Sprintf("Error: invalid profile name '%s' (must be lowercase letters/digits)\n", name);
}

// AskWord reads an answer as one word: the first blank-separated one of the line.
std::string AskWord(std::string_view prompt) {
  const std::string line = Ask(prompt);
  return line.substr(0, line.find_first_of(" \t"));
}

// Progress shows a set-up's progress as it comes, after the double rule that opens an installation when
// `rule` is set.
console::Progress ShownProgress(bool rule = true) {
  if (!rule) {
    return {std::cout, std::cerr};
  }
  return {.out = std::cout,
          .err = std::cerr,
          .installing = [] { std::cout << Rule(50, kDoubleRule) << "\n" << std::flush; }};
}

// Business is what the modes with a TOKEN and a customer id start from.
struct Business {
  TokenArgs start;
  setup::BusinessInfo info;
};

// ResolveBusiness checks the positional arguments and asks the enrolment service about the business.
OrExit<Business> ResolveBusiness(const flag::Set& flags, std::string_view usage, std::string_view id_name) {
  auto start = StartWithToken(flags, usage, id_name);
  if (!start) {
    return std::unexpected(start.error());
  }
  auto info = start->client.ResolveBusinessToken(start->id);
  if (!info) {
    ReportError(info.error());
    return ExitWith(1);
  }
  return Business{std::move(*start), std::move(*info)};
}

}  // namespace

int RunBusinessSelfManaged(const Args& args) {
  flag::Set flags("self-managed");
  flags.Bool("tui", false, "interactive terminal UI");
  if (auto status = ParseFlags(flags, StripFlag(args, "--self-managed"))) {
    return *status;
  }
  const std::filesystem::path home = config::QuorvaneDir();
  auto ticket = config::ObserveSetups(home);
  if (!ticket) {
    return ReportError(ticket.error());
  }
  // The home's did.json, which a key may be added to, is read below: a pending rotation is put in place (or
  // cleared) first, or the set-up would write over what the rotation staged.
  if (auto finished = setup::FinishRotations(home, *ticket, std::cout); !finished) {
    return ReportError(finished.error());
  }
  setup::SelfManagedStart seen;
  auto info = CollectUserInfo(&seen);
  if (!info) {
    return ReportError(info.error());
  }
  // The answers were asked for what the DID started from: a key added to its document, or a fresh one (over a
  // document without #active only when that was answered yes).
  std::optional<setup::AddedKey> added_key;
  if (!info->is_new_did) {
    added_key = setup::AddedKey{.key_type = info->key_type, .name = info->profile_id};
  }
  const bool replace_inactive = info->is_new_did && seen.document.has_value();
  const console::Progress progress = ShownProgress();
  // The set-up lock is taken against what was seen before the questions, and released when this returns:
  // the trusted-registry offer asks again.
  auto installer = setup::SetUpSelfManaged({.info = std::move(*info),
                                            .added_key = std::move(added_key),
                                            .replace_inactive = replace_inactive,
                                            // the questions went on past an unchecked address only when
                                            // the user confirmed that nothing is published there
                                            .nothing_published = !seen.unchecked.empty(),
                                            .seen = &seen,
                                            .lock = {.seen = &*ticket}},
                                           progress);
  if (!installer) {
    return ReportError(installer.error());
  }
  OfferTrustedRegistry(installer->td);
  installer->PrintNextSteps(std::cout);
  std::cout << std::flush;
  return 0;
}

int RunBusinessManaged(const Args& args) {
  flag::Set flags("managed");
  if (auto status = ParseFlags(flags, StripFlag(args, "--managed"))) {
    return *status;
  }
  auto business =
      ResolveBusiness(flags, "Usage: quorvane-setup business --managed TOKEN CUSTOMER_ID\n", "CUSTOMER_ID");
  if (!business) {
    return business.error().status;
  }
  return InstallBusinessManaged(business->start, business->info, false);
}

int RunBusinessProfile(const Args& args) {
  flag::Set flags("profile");
  flags.Bool("tui", false, "interactive terminal UI");
  if (auto status = ParseFlags(flags, StripFlag(args, "--profile"))) {
    return *status;
  }
  const std::filesystem::path home = config::QuorvaneDir();
  auto ticket = config::ObserveSetups(home);
  if (!ticket) {
    return ReportError(ticket.error());
  }
  // The document the new keys are added to is read below: a pending rotation is put in place (or cleared)
  // first, or the addition would be made to the document before it.
  if (auto finished = setup::FinishRotations(home, *ticket, std::cout); !finished) {
    return ReportError(finished.error());
  }
  auto info = CollectProfileInfo(home);
  if (!info) {
    return ReportError(info.error());
  }
  const console::Progress progress = ShownProgress();
  auto installer = setup::AddProfile({.info = std::move(*info), .lock = {.seen = &*ticket}}, progress);
  if (!installer) {
    return ReportError(installer.error());
  }
  installer->PrintNextSteps(std::cout);
  std::cout << std::flush;
  return 0;
}

int RunBusinessActivate(const Args& args) {
  flag::Set flags("activate");
  if (auto status = ParseFlags(flags, StripFlag(args, "--activate"))) {
    return *status;
  }
  auto business =
      ResolveBusiness(flags, "Usage: quorvane-setup business --activate TOKEN CUSTOMER_ID\n", "CUSTOMER_ID");
  if (!business) {
    return business.error().status;
  }
  const TokenArgs& start = business->start;
  std::cout << console::Sprintf("  Activating managed mode for: %s\n", business->info.business_name) << std::flush;

  const console::Progress progress = ShownProgress(false);
  auto activated = setup::Activate({.host = start.host,
                                    .token = start.token,
                                    .customer_id = start.id,
                                    .business = business->info,
                                    .environment = std::string(start.environment.String())},
                                   progress);
  if (!activated) {
    return ReportError(activated.error());
  }
  std::cout << console::Sprintf("  Identity: %s (business, org)\n", activated->identity_id) << std::flush;
  if (activated->push) {
    if (!*activated->push) {
      std::cerr << console::Sprintf("Warning: failed to push DID: %v\n", activated->push->error()) << std::flush;
    } else {
      std::cout << "  DID pushed to managed service\n";
    }
  }
  std::cout << "  Managed mode activated!\n" << std::flush;
  return 0;
}

int RunBusinessDeploy(const Args& args) {
  flag::Set flags("deploy");
  const std::string& profile_flag = flags.String("profile-name", "", "profile name for deployment");
  const std::string& email_flag = flags.String("email", "", "email address to map to the profile");
  if (auto status = ParseFlags(flags, StripFlag(args, "--deploy"))) {
    return *status;
  }
  // A name given on the command line is checked before anything is asked of the service.
  if (!profile_flag.empty() && !ValidateLabel(profile_flag)) {
    return ReportLine(InvalidProfileName(profile_flag));
  }
  auto business = ResolveBusiness(
      flags, "Usage: quorvane-setup business --deploy TOKEN CID [--profile-name NAME] [--email EMAIL]\n", "CID");
  if (!business) {
    return business.error().status;
  }
  const TokenArgs& start = business->start;
  const std::string& org_did = business->info.org_did;
  const std::string domain = WebHost(org_did);
  std::cout << console::Sprintf("  Business: %s\n", business->info.business_name)
            << console::Sprintf("  Domain:   %s\n\n", domain) << std::flush;

  std::string profile = profile_flag;
  if (profile.empty()) {
    profile = AskWord("  Profile name (e.g. server, api, hr): ");
    if (profile.empty()) {
      return ReportLine("Error: profile name is required\n");
    }
  }
  if (!ValidateLabel(profile)) {
    return ReportLine(InvalidProfileName(profile));
  }
  std::string email = email_flag;
  if (email.empty()) {
    const std::string fallback = profile + "@" + domain;
    email = AskWord(console::Sprintf("  Email address [%s]: ", fallback));
    if (email.empty()) {
      email = fallback;
    }
  }

  auto document = setup::OrganisationDocument(start.client, start.id, org_did);
  if (!document) {
    return ReportLine(console::Sprintf("Error pulling org DID: %v\n", document.error()));
  }

  const console::Progress progress = ShownProgress(false);
  auto installer = setup::Deploy({.host = start.host,
                                  .token = start.token,
                                  .customer_id = start.id,
                                  .business = business->info,
                                  .profile = profile,
                                  .email = email,
                                  .document = std::move(*document)},
                                 progress);
  if (!installer) {
    return ReportError(installer.error());
  }
  std::cout << console::Sprintf("  Department profile '%s' deployed.\n", profile) << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
