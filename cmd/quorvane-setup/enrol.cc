#include "cmd/quorvane-setup/enrol.h"

#include <iostream>

#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/guard.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "cmd/quorvane-setup/trusted_registries.h"
#include "cmd/quorvane-setup/user_info.h"
#include "internal/config/environment.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/setup/answer_checks.h"
#include "internal/setup/install.h"
#include "internal/setup/staged_rotation.h"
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

// CheckInvite holds what an invite sends to the rules of the command line before any of it is shown or
// written: the business id, the organisation's DID, a member DID under its domain, names and addresses
// without control characters.
errors::Status CheckInvite(const setup::MemberInvite& invite) {
  const setup::MemberInfo& member = invite.member;
  if (auto checked = setup::CheckServiceID("business id", invite.business_uuid); !checked) {
    return checked;
  }
  if (auto checked = setup::CheckServiceDID("organisation DID", invite.org_did); !checked) {
    return checked;
  }
  if (auto checked = setup::CheckMemberDID("member DID", member.did, invite.org_did); !checked) {
    return checked;
  }
  for (auto [field, value] : {std::pair{"business name", &invite.business_name},
                              std::pair{"member name", &member.display_name},
                              std::pair{"member e-mail", &member.email},
                              std::pair{"member visibility", &member.visibility}}) {
    if (auto checked = setup::CheckServiceText(field, *value); !checked) {
      return checked;
    }
  }
  return {};
}

// SlugNamesNoOtherProfile refuses a slug that names a profile of this machine other than this member's own
// (which an enrolment run again after a failed redemption finds in place).
errors::Status SlugNamesNoOtherProfile(const config::Config* existing, std::string_view slug,
                                       std::string_view identity_id) {
  if (existing == nullptr) {
    return {};
  }
  auto held = existing->profiles.find(std::string(slug));
  if (held == existing->profiles.end() ||
      (held->second.key_type == setup::kKeyTypeMember && held->second.identity == identity_id)) {
    return {};
  }
  return std::unexpected(setup::ServiceFieldError("member slug", slug, "it names another profile on this machine"));
}

// CheckRedeemed holds the redemption's answer to the same rules, and its slug to the profile just installed.
errors::Status CheckRedeemed(const setup::MemberRedeemResult& redeemed, std::string_view slug) {
  if (auto checked = setup::CheckServiceText("member token", redeemed.token, /*required=*/true); !checked) {
    return checked;
  }
  if (auto checked = setup::CheckServiceID("business id", redeemed.business_uuid); !checked) {
    return checked;
  }
  if (auto checked = setup::CheckServiceDID("organisation DID", redeemed.org_did); !checked) {
    return checked;
  }
  if (auto checked = setup::CheckServiceID("member id", redeemed.member.uuid); !checked) {
    return checked;
  }
  if (redeemed.member.slug != slug) {
    return std::unexpected(setup::ServiceFieldError(
        "member slug", redeemed.member.slug, text::Sprintf("the profile installed is %s", slug)));
  }
  if (auto checked = setup::CheckMemberDID("member DID", redeemed.member.did, redeemed.org_did); !checked) {
    return checked;
  }
  return setup::CheckServiceText("member e-mail", redeemed.member.email);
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
    auto summary = InstallMember(start->client, start->host, *account->member, std::cout, std::cout);
    if (!summary) {
      return ReportError(summary.error());
    }
    const std::string rule = Rule(60, kSingleRule);
    std::cout << rule << "\n" << Indent(*summary) << "\n" << rule << "\n" << std::flush;
    return 0;
  }
  if (account->type == setup::kAccountProfessional && account->professional) {
    std::cout << console::Sprintf("  Detected: Professional account (%s)\n", Safe(account->professional->name));
    return InstallProfessional(start->client, start->host, start->token, start->id, *account->professional,
                               replace_keys);
  }
  if (!account->business) {
    return ReportError(
        errors::Newf("the enrolment service answered an account of type %q without its record", account->type));
  }
  std::cout << console::Sprintf("  Detected: Business account (%s)\n", Safe(account->business->business_name));
  return InstallBusinessManaged(start->client, start->host, start->token, start->id, *account->business,
                                replace_keys);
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
  return InstallProfessional(start->client, start->host, start->token, start->id, *account, false);
}

int InstallProfessional(const setup::APIClient&, std::string_view host, std::string_view token,
                        std::string_view uuid, const setup::IndividualInfo& account, bool replace_keys) {
  for (auto [field, value] : {std::pair{"account name", &account.name}, std::pair{"account e-mail", &account.email}}) {
    if (auto checked = setup::CheckServiceText(field, *value); !checked) {
      return ReportError(checked.error());
    }
  }
  std::cout << console::Sprintf("  Name:  %s\n", Safe(account.name))
            << console::Sprintf("  Email: %s\n", Safe(account.email)) << console::Sprintf("  UUID:  %s\n", uuid)
            << std::flush;
  const std::string did = ProfessionalDID(host, uuid);

  const std::optional<config::Config> existing = LoadConfigIfExists();
  const std::optional<didcore::DIDDocument> published = PublishedProfessional(did);
  const didcore::DIDDocument* published_doc = published ? &*published : nullptr;
  if (auto guard = ExitOnGuard(GuardReenrolment(existing ? &*existing : nullptr, uuid, uuid, did, published_doc,
                                                replace_keys));
      !guard) {
    return guard.error().status;
  }
  auto home = GuardAgainUnderLock(uuid, uuid, did, published_doc, replace_keys, std::cout);
  if (!home) {
    return ExitOnGuard(std::unexpected(std::move(home.error()))).error().status;
  }
  auto identity = ProfessionalIdentity(home->Existing(), did, uuid, token, host);
  if (!identity) {
    return ReportError(identity.error());
  }

  setup::Setup installer = setup::NewSetup();
  installer.info = ProfessionalUserInfo(host, token, uuid, account, *identity);
  std::cout << Rule(50, kDoubleRule) << "\n" << std::flush;
  auto installed = installer.Install();
  home->lock.Release();  // the trusted-registry offer asks again
  if (!installed) {
    return ReportError(installed.error());
  }
  std::cout << console::Sprintf("  Identity: %s (professional)\n\n", identity->id) << std::flush;
  OfferTrustedRegistry(installer.td);
  installer.PrintNextSteps(std::cout);
  PrintActiveHint(home->existing, uuid);
  std::cout << std::flush;
  return 0;
}

int InstallBusinessManaged(const setup::APIClient& client, std::string_view host, std::string_view token,
                           std::string_view customer_id, const setup::BusinessInfo& business, bool replace_keys) {
  for (auto [field, value] : {std::pair{"business name", &business.business_name},
                              std::pair{"contact name", &business.contact_name},
                              std::pair{"contact e-mail", &business.contact_email}}) {
    if (auto checked = setup::CheckServiceText(field, *value); !checked) {
      return ReportError(checked.error());
    }
  }
  if (auto checked = setup::CheckServiceDID("organisation DID", business.org_did); !checked) {
    return ReportError(checked.error());
  }
  std::cout << console::Sprintf("  Business: %s\n", Safe(business.business_name))
            << console::Sprintf("  DID:      %s\n", Safe(business.org_did)) << std::flush;
  const std::string domain = WebHost(business.org_did);

  const std::optional<config::Config> existing = LoadConfigIfExists();
  const std::optional<didcore::DIDDocument> published = PublishedBusiness(client, customer_id);
  const didcore::DIDDocument* published_doc = published ? &*published : nullptr;
  if (auto guard = ExitOnGuard(GuardReenrolment(existing ? &*existing : nullptr, customer_id, "active",
                                                business.org_did, published_doc, replace_keys));
      !guard) {
    return guard.error().status;
  }

  const bool dnssec = ConfirmAction("  Does " + domain + " have DNSSEC?");
  std::string registry_did;
  std::string registry_api;
  if (ConfirmAction("  Publish a TrustRegistry service in your DID document (a registry " + domain +
                    " is a member of)?")) {
    registry_did = Ask("    Trust Registry DID: ");
    registry_api = Ask("    Trust Registry API URL (optional): ");
  }
  auto home = GuardAgainUnderLock(customer_id, "active", business.org_did, published_doc, replace_keys,
                                  std::cout);
  if (!home) {
    return ExitOnGuard(std::unexpected(std::move(home.error()))).error().status;
  }
  auto identity = BusinessIdentity(home->Existing(), "org", business.org_did, business.org_did, customer_id, token,
                                   host);
  if (!identity) {
    return ReportError(identity.error());
  }
  setup::UserInfo info = BusinessUserInfo(host, token, customer_id, business, *identity);
  info.has_dnssec = dnssec;
  info.trust_registry_did = std::move(registry_did);
  info.trust_registry_api = std::move(registry_api);

  setup::Setup installer = setup::NewSetup();
  installer.info = std::move(info);
  std::cout << Rule(50, kDoubleRule) << "\n" << std::flush;
  auto installed = installer.Install();
  home->lock.Release();  // the trusted-registry offer asks again
  if (!installed) {
    return ReportError(installed.error());
  }
  std::cout << console::Sprintf("  Identity: %s (business, org)\n\n", identity->id) << std::flush;
  OfferTrustedRegistry(installer.td);
  installer.PrintNextSteps(std::cout);
  PrintActiveHint(home->existing, "active");
  std::cout << std::flush;
  return 0;
}

errors::Result<std::string> InstallMember(const setup::APIClient& client, std::string_view host,
                                          const setup::MemberInvite& invite, std::ostream& out,
                                          std::ostream& said) {
  const std::string domain = WebHost(invite.org_did);
  const setup::MemberInfo& member = invite.member;
  if (!ValidateLabel(member.slug)) {
    return errors::Failf("the service proposed an invalid profile label %q", member.slug);
  }
  if (auto checked = CheckInvite(invite); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Asked before the set-up lock too, so that a refused slug leaves the home as it was; asked again below.
  if (const std::optional<config::Config> now = LoadConfigIfExists()) {
    if (auto planned = BusinessIdentity(&*now, "member", invite.org_did, member.did, invite.business_uuid, "", host)) {
      if (auto free = SlugNamesNoOtherProfile(&*now, member.slug, planned->id); !free) {
        return std::unexpected(std::move(free.error()));
      }
    }
  }
  // The installation, the redemption and the stored token run under the set-up lock.
  auto held = setup::LockAndFinishRotations(config::QuorvaneDir(), said);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  out << console::Sprintf("  Business: %s\n", Safe(invite.business_name))
      << console::Sprintf("  Member:   %s <%s>\n", Safe(member.display_name), Safe(member.email))
      << console::Sprintf("  Identity: %s (%s)\n", member.did, Safe(member.visibility)) << std::flush;

  const std::optional<config::Config> existing = LoadConfigIfExists();
  const config::Config* before = existing ? &*existing : nullptr;
  auto identity = BusinessIdentity(before, "member", invite.org_did, member.did, invite.business_uuid, "", host);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }
  if (auto free = SlugNamesNoOtherProfile(before, member.slug, identity->id); !free) {
    return std::unexpected(std::move(free.error()));
  }

  setup::Setup installer = setup::NewSetup();
  installer.log = &out;
  installer.info = setup::UserInfo{
      .domain = domain,
      .display_name = member.display_name,
      .email = member.email,
      .did = member.did,
      .controller = invite.org_did,
      .key_type = std::string(setup::kKeyTypeMember),
      .profile_id = member.slug,
      .is_new_did = true,
      .api_url = "https://" + std::string(host),
      .identity_id = identity->id,
      .identity = identity->identity,
  };
  if (auto installed = installer.Install(); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  if (!installer.did_doc) {
    return errors::Fail("the installation wrote no DID document to redeem the invite with");
  }

  const std::string agent = text::Sprintf("quorvane-setup/%s %s", kVersion, kPlatform);
  out << "  Publishing identity and redeeming the invite...\n" << std::flush;
  auto redeemed = client.RedeemInvite(invite.business_uuid, *installer.did_doc, agent);
  if (!redeemed) {
    // The redemption's own text comes first; its APIError stays findable for callers that branch on it.
    const std::string message =
        console::Sprintf("%v\n  Your keys were generated in %s; the invite is still valid, run the same command again",
                         redeemed.error(), installer.ProfileKeysDir());
    if (const setup::APIError* api = errors::Find<setup::APIError>(redeemed.error())) {
      return std::unexpected(errors::KeepLines(errors::Typed(*api, message)));
    }
    return errors::Fail(errors::NewLines(message));
  }

  if (auto checked = CheckRedeemed(*redeemed, member.slug); !checked) {
    return errors::FailWrap(std::move(checked.error()),
                            console::Sprintf("the invite was redeemed, but its answer is refused; your keys are in %s",
                                             installer.ProfileKeysDir()));
  }
  const std::string& id = identity->id;
  auto saved = config::Update(config::ConfigPath(), [&](config::Config& fresh) -> errors::Status {
    config::Identity* held = fresh.Identity(id);
    if (held == nullptr) {
      return errors::Failf("identity %q vanished from config.json during enrolment", id);
    }
    held->api_token = redeemed->token;
    held->customer_id = redeemed->business_uuid;
    held->did = redeemed->member.did;
    held->org_did = redeemed->org_did;
    held->member = config::MemberConfig{
        .uuid = redeemed->member.uuid,
        .slug = redeemed->member.slug,
        .did = redeemed->member.did,
        .org_did = redeemed->org_did,
        .email = redeemed->member.email,
    };
    fresh.version = std::string(config::kConfigVersion);
    if (fresh.environment.empty()) {
      fresh.environment = std::string(config::EffectiveEnvironment().String());
    }
    if (fresh.active_profile.empty() || fresh.profiles.size() == 1) {
      fresh.active_profile = member.slug;
    }
    return {};
  });
  if (!saved) {
    return std::unexpected(std::move(saved.error()));
  }
  out << console::Sprintf("  Member token saved to config.json (identity %s)\n", id) << std::flush;

  std::string summary = console::Sprintf(
      "Member:    %s <%s>\nBusiness:  %s\nDID:       %s\nProfile:   %s (%s)\nIdentity:  %s\n\n"
      "Sign with: quorvane-sign <document>\n"
      "Shared profiles granted to you are installed by quorvane-service,\n"
      "or on demand with: quorvane-setup --sync",
      Safe(member.display_name), Safe(member.email), Safe(invite.business_name), redeemed->member.did, member.slug,
      Safe(member.visibility), id);
  if (existing && !existing->active_profile.empty() && existing->active_profile != member.slug) {
    summary += console::Sprintf(
        "\n\nThe active profile is still '%s'. To sign as '%s' by default:\n    quorvane-setup --active %s",
        existing->active_profile, member.slug, member.slug);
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
