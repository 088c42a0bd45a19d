#include "cmd/quorvane-setup/enrol.h"

#include <iostream>

#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/guard.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "cmd/quorvane-setup/trusted_registries.h"
#include "internal/console/progress.h"
#include "internal/console/safe_text.h"
#include "internal/setup/enrolment.h"
#include "internal/setup/enrolment_info.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::setupcli {
namespace {

// Safe is a text of the enrolment service's (a name, an address, a DID) as it may reach the terminal.
std::string Safe(std::string_view text) { return text::TerminalSafe(text, text::Controls::kBlank); }

// Indent puts two blanks before every line of `text`.
std::string Indent(std::string_view text) {
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') {
      out += "  ";
    }
  }
  return out;
}

// CliProgress shows a set-up's progress as it comes, the double rule before the installer's first step.
console::Progress CliProgress() {
  return {.out = std::cout,
          .err = std::cerr,
          .installing = [] { std::cout << Rule(50, kDoubleRule) << "\n" << std::flush; }};
}

// ExitOnEnrolment turns a failed enrolment into the command line's exit: the guard's outcome under the lock
// as the guard's, anything else as an error.
int ExitOnEnrolment(const errors::Error& error) {
  return ExitOnGuard(std::unexpected(error)).error().status;
}

// FinishPush publishes the did.json of an enrolment held here that the service holds no document for, after
// the guard's line that says so.
int FinishPush(const setup::BusinessEnrolment& request, const errors::Error& said) {
  std::cout << console::Sprintf("  %s\n", console::Own{said.Text()}) << std::flush;
  const console::Progress progress{std::cout, std::cerr};
  auto pushed = setup::FinishBusinessPush(request, progress);
  if (!pushed) {
    return ReportError(pushed.error());
  }
  std::cout << console::Sprintf("  did.json of %s is published.\n", pushed->did) << std::flush;
  return 0;
}

}  // namespace

OrExit<TokenArgs> StartWithToken(const flag::Set& flags, std::string_view usage, std::string_view id_name) {
  if (flags.NArg() < 2) {
    ReportLine(usage);
    return ExitWith(1);
  }
  TokenArgs start{.token = flags.Arg(0), .id = flags.Arg(1)};
  if (auto checked = CheckAccountID(id_name, start.id); !checked) {
    ReportError(checked.error());
    return ExitWith(1);
  }
  auto environment = EnvForToken(start.token);
  if (!environment) {
    return std::unexpected(environment.error());
  }
  start.environment = *environment;
  start.host = std::string(environment->APIHost());
  start.client = setup::NewAPIClient(start.host, start.token);
  return start;
}

int RunManaged(const Args& args) {
  flag::Set flags("managed");
  const bool& replace_keys = flags.Bool(
      "replace-keys", false, "re-enrol an account whose keys are already published, replacing them (see the warning)");
  if (auto status = ParseFlags(flags, StripFlag(args, "--managed"))) {
    return *status;
  }
  auto start = StartWithToken(flags,
                              "Usage: quorvane-setup --managed TOKEN UUID [--replace-keys]\n\n"
                              "  TOKEN  API token from your Quorvane enrollment page\n"
                              "  UUID   the ID shown beside it (your organisation's, or your hosted identity's)\n",
                              "UUID");
  if (!start) {
    return start.error().status;
  }
  if (const std::string banner = setup::EnvBanner(); !banner.empty()) {
    std::cout << console::Sprintf("  %s\n", banner);
  }
  auto account = start->client.ResolveManagedToken(start->id);
  if (!account) {
    return ReportError(account.error());
  }
  if (account->type == setup::kAccountMember && account->member) {
    std::cout << console::Sprintf("  Detected: Member invite (%s)\n", Safe(account->member->business_name))
              << Rule(50, kDoubleRule) << "\n"
              << std::flush;
    const console::Progress progress{std::cout, std::cerr};
    auto enrolled = setup::EnrolMember(MemberRequest(start->client, start->host, *account->member), progress);
    if (!enrolled) {
      return ReportError(enrolled.error());
    }
    const std::string rule = Rule(60, kSingleRule);
    std::cout << rule << "\n" << Indent(MemberSummary(*enrolled)) << "\n" << rule << "\n" << std::flush;
    return 0;
  }
  if (account->type == setup::kAccountProfessional && account->professional) {
    std::cout << console::Sprintf("  Detected: Professional account (%s)\n", Safe(account->professional->name));
    return InstallProfessional(*start, *account->professional, replace_keys);
  }
  if (!account->business) {
    return ReportError(
        errors::Newf("the enrolment service answered an account of type %q without its record", account->type));
  }
  std::cout << console::Sprintf("  Detected: Business account (%s)\n", Safe(account->business->business_name));
  return InstallBusinessManaged(*start, *account->business, replace_keys);
}

int RunProfessionalManaged(const Args& args) {
  flag::Set flags("professional");
  if (auto status = ParseFlags(flags, StripFlag(args, "--managed"))) {
    return *status;
  }
  auto start = StartWithToken(flags, "Usage: quorvane-setup professional --managed TOKEN UUID\n", "UUID");
  if (!start) {
    return start.error().status;
  }
  auto account = start->client.ResolveIndividualToken();
  if (!account) {
    return ReportError(account.error());
  }
  return InstallProfessional(*start, *account, false);
}

int InstallProfessional(const TokenArgs& start, const setup::IndividualInfo& account, bool replace_keys) {
  const std::string& host = start.host;
  const std::string& uuid = start.id;
  if (auto checked = setup::CheckProfessionalAccount(account); !checked) {
    return ReportError(checked.error());
  }
  std::cout << console::Sprintf("  Name:  %s\n", Safe(account.name))
            << console::Sprintf("  Email: %s\n", Safe(account.email)) << console::Sprintf("  UUID:  %s\n", uuid)
            << std::flush;
  setup::ProfessionalEnrolment request{.host = host,
                                       .token = start.token,
                                       .uuid = uuid,
                                       .account = account,
                                       .published = PublishedProfessional(setup::ProfessionalDID(host, uuid)),
                                       .replace_keys = replace_keys};
  if (auto guard = ExitOnGuard(setup::GuardProfessional(request)); !guard) {
    return guard.error().status;
  }
  const console::Progress progress = CliProgress();
  auto enrolled = setup::EnrolProfessional(request, progress);  // the set-up lock is released when it returns
  if (!enrolled) {
    return ExitOnEnrolment(enrolled.error());
  }
  std::cout << console::Sprintf("  Identity: %s (professional)\n\n", enrolled->identity_id) << std::flush;
  OfferTrustedRegistry(enrolled->installer.td);
  enrolled->installer.PrintNextSteps(std::cout);
  PrintActiveHint(enrolled->before, uuid);
  std::cout << std::flush;
  return 0;
}

int InstallBusinessManaged(const TokenArgs& start, const setup::BusinessInfo& business, bool replace_keys) {
  if (auto checked = setup::CheckBusinessAccount(business); !checked) {
    return ReportError(checked.error());
  }
  std::cout << console::Sprintf("  Business: %s\n", Safe(business.business_name))
            << console::Sprintf("  DID:      %s\n", Safe(business.org_did)) << std::flush;
  const std::string domain = WebHost(business.org_did);

  setup::BusinessEnrolment request{.host = start.host,
                                   .token = start.token,
                                   .customer_id = start.id,
                                   .business = business,
                                   .published = PublishedBusiness(start.client, start.id, business.org_did),
                                   .replace_keys = replace_keys};
  auto guarded = setup::GuardBusiness(request);
  if (!guarded && errors::Find<setup::UnpublishedEnrolment>(guarded.error()) != nullptr) {
    return FinishPush(request, guarded.error());
  }
  if (auto guard = ExitOnGuard(guarded); !guard) {
    return guard.error().status;
  }

  request.dnssec = ConfirmAction("  Does " + domain + " have DNSSEC?");
  if (ConfirmAction("  Publish a TrustRegistry service in your DID document (a registry " + domain +
                    " is a member of)?")) {
    request.trust_registry_did = Ask("    Trust Registry DID: ");
    request.trust_registry_api = Ask("    Trust Registry API URL (optional): ");
  }
  const console::Progress progress = CliProgress();
  auto enrolled = setup::EnrolBusiness(request, progress);  // the set-up lock is released when it returns
  if (!enrolled) {
    return ExitOnEnrolment(enrolled.error());
  }
  std::cout << console::Sprintf("  Identity: %s (business, org)\n\n", enrolled->identity_id) << std::flush;
  OfferTrustedRegistry(enrolled->installer.td);
  enrolled->installer.PrintNextSteps(std::cout);
  PrintActiveHint(enrolled->before, "active");
  std::cout << std::flush;
  return 0;
}

setup::MemberEnrolment MemberRequest(const setup::APIClient& client, std::string_view host,
                                     const setup::MemberInvite& invite) {
  return setup::MemberEnrolment{.client = client,
                                .host = std::string(host),
                                .invite = invite,
                                .user_agent = text::Sprintf("quorvane-setup/%s %s", kVersion, kPlatform)};
}

std::string MemberSummary(const setup::MemberEnrolled& enrolled) {
  const setup::MemberInvite& invite = enrolled.invite;
  const setup::MemberInfo& member = invite.member;
  std::string summary = console::Sprintf(
      "Member:    %s <%s>\nBusiness:  %s\nDID:       %s\nProfile:   %s (%s)\nIdentity:  %s\n\n"
      "Sign with: quorvane-sign <document>\n"
      "Shared profiles granted to you are installed by quorvane-service,\n"
      "or on demand with: quorvane-setup --sync",
      Safe(member.display_name), Safe(member.email), Safe(invite.business_name), enrolled.did, member.slug,
      Safe(member.visibility), enrolled.identity_id);
  if (!enrolled.active_before.empty() && enrolled.active_before != member.slug) {
    summary += console::Sprintf(
        "\n\nThe active profile is still '%s'. To sign as '%s' by default:\n    quorvane-setup --active %s",
        enrolled.active_before, member.slug, member.slug);
  }
  return summary;
}

void PrintActiveHint(const std::optional<config::Config>& before, std::string_view name) {
  if (!before || before->active_profile.empty() || before->active_profile == name) {
    return;
  }
  std::cout << console::Sprintf("\n  The active profile is still '%s'. To sign as '%s' by default:\n",
                                before->active_profile, name)
            << console::Sprintf("      quorvane-setup --active %s\n", name);
}

}  // namespace quorvane::setupcli
