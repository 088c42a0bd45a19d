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
#include "cmd/quorvane-setup/user_info.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/setup/api_client.h"
#include "internal/setup/install.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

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

// Install runs the installer with `info` for the home directory, after the rule that opens an installation
// when `rule` is set.
errors::Result<setup::Setup> Install(setup::UserInfo info, bool rule = true) {
  setup::Setup installer = setup::NewSetup();
  installer.info = std::move(info);
  if (rule) {
    std::cout << Rule(50, kDoubleRule) << "\n" << std::flush;
  }
  if (auto installed = installer.Install(); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  return installer;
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
  auto info = CollectUserInfo();
  if (!info) {
    return ReportError(info.error());
  }
  auto held = config::SetupLock::Take(home, *ticket);
  if (!held) {
    return ReportError(held.error());
  }
  auto installer = Install(std::move(*info));
  held->Release();  // the trusted-registry offer asks again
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
  const TokenArgs& start = business->start;
  return InstallBusinessManaged(start.client, start.host, start.token, start.id, business->info, false);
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
  auto held = config::SetupLock::Take(home, *ticket);
  if (!held) {
    return ReportError(held.error());
  }
  auto installer = Install(std::move(*info));
  if (!installer) {
    return ReportError(installer.error());
  }
  installer->PrintNextSteps(std::cout);
  std::cout << std::flush;
  return 0;
}

void AssignOrgProfiles(config::Config& config, std::string_view identity_id, std::string_view org_did) {
  const std::string org_host = text::ToLowerASCII(WebHost(org_did));
  if (org_host.empty()) {
    return;
  }
  for (auto& [name, profile] : config.profiles) {
    if (!profile.identity.empty() || profile.key_type == setup::kKeyTypeIndividual) {
      continue;
    }
    const std::string host = text::ToLowerASCII(WebHost(profile.did));
    if (host == org_host || host.ends_with("." + org_host)) {
      profile.identity = std::string(identity_id);
    }
  }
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

  const std::string& org_did = business->info.org_did;
  auto held = config::SetupLock::Take(config::QuorvaneDir());
  if (!held) {
    return ReportError(held.error());
  }
  if (auto finished = setup::FinishRotationsHeld(config::QuorvaneDir(), std::cout); !finished) {
    return ReportError(finished.error());
  }
  std::string identity_id;
  auto activated = config::Update(config::ConfigPath(), [&](config::Config& c) -> errors::Status {
    auto identity = BusinessIdentity(&c, "org", org_did, org_did, start.id, start.token,
                                     start.host);
    if (!identity) {
      return std::unexpected(std::move(identity.error()));
    }
    if (auto added = c.AddIdentity(identity->id, identity->identity); !added) {
      return added;
    }
    AssignOrgProfiles(c, identity->id, org_did);
    c.environment = std::string(start.environment.String());
    c.version = std::string(config::kConfigVersion);
    identity_id = identity->id;
    return {};
  });
  if (!activated) {
    return ReportError(activated.error());
  }
  std::cout << console::Sprintf("  Identity: %s (business, org)\n", identity_id) << std::flush;

  if (auto bytes = files::ReadFile(config::QuorvaneDir() / "did.json")) {
    if (auto document = didcore::ParseDIDDocument(*bytes)) {
      if (auto pushed = start.client.PushDIDDocument(start.id, *document, "active"); !pushed) {
        std::cerr << console::Sprintf("Warning: failed to push DID: %v\n", pushed.error()) << std::flush;
      } else {
        std::cout << "  DID pushed to managed service\n";
      }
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

  auto document = start.client.PullDIDDocument(start.id, "active");
  if (!document) {
    return ReportLine(console::Sprintf("Error pulling org DID: %v\n", document.error()));
  }
  // Keys are added to this document, which is re-signed and published: it must be the organisation's own.
  if (document->id != org_did) {
    return ReportLine(console::Sprintf("Error pulling org DID: document is %s, not %s\n", document->id, org_did));
  }

  auto held = config::SetupLock::Take(config::QuorvaneDir());
  if (!held) {
    return ReportError(held.error());
  }
  if (auto finished = setup::FinishRotationsHeld(config::QuorvaneDir(), std::cout); !finished) {
    return ReportError(finished.error());
  }
  const std::optional<config::Config> existing = LoadConfigIfExists();
  auto identity = BusinessIdentity(existing ? &*existing : nullptr, "org", org_did, org_did, start.id,
                                   start.token, start.host);
  if (!identity) {
    return ReportError(identity.error());
  }
  auto installer = Install(DepartmentUserInfo(start.host, start.token, start.id, business->info, profile, email,
                                              std::move(*document), *identity),
                           false);
  if (!installer) {
    return ReportError(installer.error());
  }
  std::cout << console::Sprintf("  Department profile '%s' deployed.\n", profile) << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
