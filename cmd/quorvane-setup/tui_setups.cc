// The menu's enrolments and set-ups: managed (business, professional or member account by token), the
// activation of managed mode, the deployment of a department profile and the addition of a profile. They
// use the command line's helpers (the token's environment, the account look-up, the guard, the identity
// records, the member installer) and the installer with a writer that discards everything.
#include <filesystem>
#include <sstream>

#include "cmd/quorvane-setup/business.h"
#include "cmd/quorvane-setup/enrol.h"
#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/guard.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/prompts.h"
#include "cmd/quorvane-setup/tui_operations.h"
#include "cmd/quorvane-setup/user_info.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "internal/setup/install.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;

std::unexpected<errors::Error> TokenRefused(errors::Error cause) {
  return errors::FailWrap(std::move(cause), "token validation failed");
}

errors::Error InvalidProfileName(std::string_view name) {
  return errors::Failf("invalid profile name '%s' (must be lowercase letters/digits)", name).error();
}

errors::Error NoConfig() { return errors::New("no config.json found — run self-managed or managed setup first"); }

const config::Config* Ptr(const std::optional<config::Config>& c) { return c ? &*c : nullptr; }

// HomeDIDDocument is did.json of the home directory when it reads and parses as a DID document.
std::optional<didcore::DIDDocument> HomeDIDDocument() {
  auto bytes = files::ReadFile(config::QuorvaneDir() / "did.json");
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = didcore::ParseDIDDocument(*bytes);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

errors::Status InstallQuietly(setup::UserInfo info) {
  DevNull devnull;
  setup::Setup installer = setup::NewSetup();
  installer.info = std::move(info);
  installer.log = &devnull;
  return installer.Install();
}

// Business is a business account the enrolment service confirmed for a token and customer id.
struct Business {
  std::string host;
  setup::APIClient client;
  setup::BusinessInfo info;
};

errors::Result<Business> ResolveBusiness(std::string_view token, std::string_view customer_id) {
  auto host = HostForToken(token);
  if (!host) {
    return std::unexpected(std::move(host.error()));
  }
  if (auto checked = CheckAccountID(labels::kCustomerID, customer_id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Business b{*host, setup::NewAPIClient(*host, token), {}};
  auto info = b.client.ResolveBusinessToken(customer_id);
  if (!info) {
    return TokenRefused(std::move(info.error()));
  }
  b.info = std::move(*info);
  return b;
}

std::string RegistryLine(std::string_view registry_did) {
  return registry_did.empty() ? std::string() : "\nTrust Registry: " + std::string(registry_did);
}

}  // namespace

OperationOutcome DoBusinessSetup(const setup::APIClient& client, std::string_view host, std::string_view token,
                                 std::string_view customer_id, const setup::BusinessInfo& business,
                                 const ManagedInput& in) {
  const std::string domain = WebHost(business.org_did);
  const std::optional<config::Config> existing = LoadConfigIfExists();
  const std::optional<didcore::DIDDocument> published = PublishedBusiness(client, customer_id);
  const didcore::DIDDocument* published_doc = published ? &*published : nullptr;
  auto guard =
      GuardReenrolment(Ptr(existing), customer_id, "active", business.org_did, published_doc, /*replace_keys=*/false);
  if (!guard) {
    return Failed(guard.error());  // already enrolled, or published keys the menu may not replace
  }
  std::ostringstream said;  // what finishing a pending rotation said
  auto home = GuardAgainUnderLock(customer_id, "active", business.org_did, published_doc, false, said);
  if (!home) {
    return Failed(home.error());
  }
  auto identity =
      BusinessIdentity(home->Existing(), "org", business.org_did, business.org_did, customer_id, token, host);
  if (!identity) {
    return Failed(identity.error());
  }
  setup::UserInfo info = BusinessUserInfo(host, token, customer_id, business, *identity);
  info.has_dnssec = in.dnssec;
  info.trust_registry_did = in.trust_registry_did;
  info.trust_registry_api = in.trust_registry_api;
  if (auto installed = InstallQuietly(std::move(info)); !installed) {
    return Failed(installed.error());
  }
  return {.summary = text::Sprintf("Account:  Business\nBusiness: %s\nDomain:   %s\nDID:      %s\nProfile:  active\n"
                                   "Identity: %s",
                                   business.business_name, domain, business.org_did, identity->id) +
                     RegistryLine(in.trust_registry_did),
          .output = said.str()};
}

OperationOutcome DoProfessionalSetup(std::string_view host, std::string_view token, std::string_view uuid,
                                     const setup::IndividualInfo& account) {
  const std::string did = ProfessionalDID(host, uuid);
  const std::optional<config::Config> existing = LoadConfigIfExists();
  const std::optional<didcore::DIDDocument> published = PublishedProfessional(did);
  const didcore::DIDDocument* published_doc = published ? &*published : nullptr;
  auto guard = GuardReenrolment(Ptr(existing), uuid, uuid, did, published_doc, false);
  if (!guard) {
    return Failed(guard.error());
  }
  std::ostringstream said;  // what finishing a pending rotation said
  auto home = GuardAgainUnderLock(uuid, uuid, did, published_doc, false, said);
  if (!home) {
    return Failed(home.error());
  }
  auto identity = ProfessionalIdentity(home->Existing(), did, uuid, token, host);
  if (!identity) {
    return Failed(identity.error());
  }
  if (auto installed = InstallQuietly(ProfessionalUserInfo(host, token, uuid, account, *identity)); !installed) {
    return Failed(installed.error());
  }
  return {.summary = text::Sprintf("Account:  Professional\nName:     %s\nEmail:    %s\nDID:      %s\nProfile:  %s\n"
                                   "Identity: %s",
                                   account.name, account.email, did, uuid, identity->id),
          .output = said.str()};
}

OperationOutcome DoManagedSetup(const ManagedInput& in) {
  auto host = HostForToken(in.token);  // on a fresh machine this settles the session's environment
  if (!host) {
    return Failed(host.error());
  }
  if (auto checked = CheckAccountID(labels::kAccountID, in.account_id); !checked) {
    return Failed(checked.error());
  }
  const setup::APIClient client = setup::NewAPIClient(*host, in.token);
  auto account = client.ResolveManagedToken(in.account_id);
  if (!account) {
    return Failed(TokenRefused(std::move(account.error())).error());
  }
  if (account->type == setup::kAccountMember && account->member) {
    DevNull devnull;
    std::ostringstream said;  // what finishing a pending rotation said
    auto summary = InstallMember(client, *host, *account->member, devnull, said);
    if (!summary) {
      return Failed(summary.error());
    }
    return {.summary = std::move(*summary), .output = said.str()};
  }
  if (account->type == setup::kAccountProfessional && account->professional) {
    return DoProfessionalSetup(*host, in.token, in.account_id, *account->professional);
  }
  if (!account->business) {
    return Failed(errors::Failf("the enrolment service named the account %q but sent no record of it", account->type)
                      .error());
  }
  return DoBusinessSetup(client, *host, in.token, in.account_id, *account->business, in);
}

OperationOutcome DoActivate(const ActivateInput& in) {
  auto business = ResolveBusiness(in.token, in.customer_id);
  if (!business) {
    return Failed(business.error());
  }
  const std::string& org_did = business->info.org_did;
  const fs::path home = config::QuorvaneDir();
  const fs::path path = home / config::kConfigFileName;
  std::ostringstream said;  // what finishing a pending rotation said
  auto held = setup::LockAndFinishRotations(home, said);
  if (!held) {
    return Failed(held.error());
  }
  std::string identity_id;
  auto saved = config::WithLock(home, config::kConfigLockTimeout, [&]() -> errors::Status {
    auto cfg = config::Load(path);
    if (!cfg) {
      return errors::FailWrap(std::move(cfg.error()), "no existing config.json");
    }
    auto identity = BusinessIdentity(&*cfg, "org", org_did, org_did, in.customer_id, in.token, business->host);
    if (!identity) {
      return std::unexpected(std::move(identity.error()));
    }
    if (auto added = cfg->AddIdentity(identity->id, identity->identity); !added) {
      return added;
    }
    AssignOrgProfiles(*cfg, identity->id, org_did);
    cfg->version = std::string(config::kConfigVersion);  // the recorded environment stays as it is
    identity_id = identity->id;
    return config::Save(*cfg, path);
  });
  if (!saved) {
    return Failed(saved.error());
  }
  // The push is the one soft step: it does not undo the activation, but the outcome says how it went.
  tui::StepInfo push{.label = ""};
  std::string push_line;
  if (const std::optional<didcore::DIDDocument> document = HomeDIDDocument()) {
    if (auto pushed = business->client.PushDIDDocument(in.customer_id, *document, "active"); pushed) {
      push.passed = true;
      push_line = "\nDID:      pushed to service";
    } else {
      push.failed = true;
      push_line = text::Sprintf("\nDID:      not pushed (%v)", pushed.error());
    }
  }
  return {.summary = text::Sprintf("Business: %s\nCustomer: %s\nIdentity: %s\nMode:     MANAGED%s",
                                   business->info.business_name, in.customer_id, identity_id, push_line),
          .steps = {{.passed = true}, {.passed = true}, push},
          .output = said.str()};
}

OperationOutcome DoDeploySetup(const DeployInput& in) {
  if (!ValidateLabel(in.profile_name)) {
    return Failed(InvalidProfileName(in.profile_name));  // before any request
  }
  auto business = ResolveBusiness(in.token, in.customer_id);
  if (!business) {
    return Failed(business.error());
  }
  const std::string& org_did = business->info.org_did;
  const std::string domain = WebHost(org_did);
  const std::string email = in.email.empty() ? in.profile_name + "@" + domain : in.email;
  auto document = business->client.PullDIDDocument(in.customer_id, "active");
  if (!document) {
    return Failed(errors::FailWrap(std::move(document.error()), "pulling org DID").error());
  }
  // The keys go into this document, which is then signed and published again: it must be the organisation's.
  if (document->id != org_did) {
    return Failed(errors::Failf("pulling org DID: document is %s, not %s", document->id, org_did).error());
  }
  std::ostringstream said;  // what finishing a pending rotation said
  auto held = setup::LockAndFinishRotations(config::QuorvaneDir(), said);
  if (!held) {
    return Failed(held.error());
  }
  const std::optional<config::Config> existing = LoadConfigIfExists();
  auto identity =
      BusinessIdentity(Ptr(existing), "org", org_did, org_did, in.customer_id, in.token, business->host);
  if (!identity) {
    return Failed(identity.error());
  }
  setup::UserInfo info = DepartmentUserInfo(business->host, in.token, in.customer_id, business->info,
                                            in.profile_name, email, std::move(*document), *identity);
  if (auto installed = InstallQuietly(std::move(info)); !installed) {
    return Failed(installed.error());
  }
  return {.summary = text::Sprintf("Profile:  %s\nType:     department\nEmail:    %s\nDID:      %s", in.profile_name,
                                   email, org_did),
          .output = said.str()};
}

OperationOutcome DoAddProfile(const AddProfileInput& in) {
  if (!ValidateLabel(in.profile_name)) {
    return Failed(InvalidProfileName(in.profile_name));
  }
  if (!config::Load(config::ConfigPath())) {
    return Failed(NoConfig());
  }
  // What the profile is added to is read again under the set-up lock.
  std::ostringstream said;  // what finishing a pending rotation said
  auto held = setup::LockAndFinishRotations(config::QuorvaneDir(), said);
  if (!held) {
    return Failed(held.error());
  }
  auto cfg = config::Load(config::ConfigPath());
  if (!cfg) {
    return Failed(NoConfig());
  }
  setup::UserInfo info{.display_name = in.full_name,
                       .email = in.email,
                       .key_type = in.key_type,
                       .profile_id = in.profile_name,
                       .is_new_did = false};
  std::string org_did;
  if (auto publisher = cfg->PublishIdentity(""); publisher) {
    org_did = publisher->identity.org_did;
    info.api_token = publisher->identity.api_token;
    info.customer_id = publisher->identity.customer_id;
    info.api_url = publisher->identity.api_url;
    info.identity_id = publisher->id;
  } else if (!cfg->identities.empty()) {
    return Failed(publisher.error());
  } else {
    // A self-managed installation: the organisation is the DID of an organisation profile.
    for (const auto& [name, profile] : cfg->profiles) {
      if (!profile.did.empty() && profile.key_type != setup::kKeyTypeIndividual) {
        org_did = profile.did;
        break;
      }
    }
  }
  if (org_did.empty()) {
    return Failed(errors::New("no organisation DID found in existing configuration"));
  }
  info.domain = WebHost(org_did);
  info.did = org_did;
  info.existing_did_doc = HomeDIDDocument();
  if (auto installed = InstallQuietly(std::move(info)); !installed) {
    return Failed(installed.error());
  }
  return {.summary = text::Sprintf("Profile:  %s\nType:     %s\nEmail:    %s\nDID:      %s", in.profile_name,
                                   in.key_type, in.email, org_did),
          .output = said.str()};
}

}  // namespace quorvane::setupcli
