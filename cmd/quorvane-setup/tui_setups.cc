// The menu's enrolments and set-ups: managed (business, professional or member account by token), the
// activation of managed mode, the deployment of a department profile and the addition of a profile. They
// check the form's answers, call setup's workflows (which the command line calls too) with a sink that
// discards the step lines and keeps what finishing a pending rotation said, and make the outcome.
#include <sstream>

#include "cmd/quorvane-setup/business.h"
#include "cmd/quorvane-setup/enrol.h"
#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/guard.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/prompts.h"
#include "cmd/quorvane-setup/tui_operations.h"
#include "internal/console/progress.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/document.h"
#include "internal/setup/enrolment.h"
#include "internal/setup/enrolment_info.h"
#include "internal/setup/home_setups.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

// Returns the unexpected itself, so ResolveBusiness can return it as its result, while
// DoManagedSetup takes the error out of it for Failed.
std::unexpected<errors::Error> TokenRefused(errors::Error cause) {
  return errors::FailWrap(std::move(cause), "token validation failed");
}

// Failf yields an unexpected; the error is taken out because the callers hand it to Failed.
errors::Error InvalidProfileName(std::string_view name) {
  return errors::Failf("invalid profile name '%s' (must be lowercase letters/digits)", name).error();
}

// Business is a business account the enrolment service confirmed for a token and customer id.
struct Business {
  std::string host;
  setup::APIClient client;
  setup::BusinessInfo info;
};

// Turns a token and a customer id into a confirmed account for DoActivate and DoDeploySetup. The
// first step that fails ends it, and its error goes back unchanged except for a refused token,
// which gets the prefix of TokenRefused.
errors::Result<Business> ResolveBusiness(std::string_view token, std::string_view customer_id) {
  auto host = HostForToken(token);
  if (!host) {
    return std::unexpected(std::move(host.error()));
  }
  // Checked before the client is made, so a malformed id is answered without asking the service
  // about it.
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

// The line begins with its own newline so that it can be added to a finished summary, and an empty
// DID adds nothing. It is joined outside console::Sprintf, which is why the DID goes through Safe
// here.
std::string RegistryLine(std::string_view registry_did) {
  return registry_did.empty() ? std::string() : "\nTrust Registry: " + console::Safe(registry_did);
}

}  // namespace

// Ends in one of three ways, chosen by the guard: no objection leads to a full enrolment, an
// enrolment held here but not yet published leads to the push alone, and any other objection is
// returned as the failure.
OperationOutcome DoBusinessSetup(const TokenAccount& start, const setup::BusinessInfo& business,
                                 const ManagedInput& in) {
  // One request serves the guard, the push and the enrolment, so all three judge the same account
  // and the same published state, which is looked up once while the request is built.
  setup::BusinessEnrolment request{.host = start.host,
                                   .token = start.token,
                                   .customer_id = start.id,
                                   .business = business,
                                   .published = PublishedBusiness(start.client, start.id, business.org_did),
                                   .dnssec = in.dnssec,
                                   .trust_registry_did = in.trust_registry_did,
                                   .trust_registry_api = in.trust_registry_api};
  DevNull devnull;
  std::ostringstream said;  // what finishing a pending rotation said
  // progress refers to said and does not copy it, so said must outlive the workflow and is read
  // with str() only after the workflow has returned.
  const console::Progress progress{.out = devnull, .recovery = said};
  if (auto guard = setup::GuardBusiness(request); !guard) {
    // The error's type decides here, not its text: only an UnpublishedEnrolment may go on to the
    // push. Treating another guard error the same way would publish over a refusal.
    if (errors::Find<setup::UnpublishedEnrolment>(guard.error()) != nullptr) {
      // Held here, but its push never happened: published now, as the command line does.
      auto pushed = setup::FinishBusinessPush(request, progress);
      if (!pushed) {
        return Failed(pushed.error());
      }
      return {.summary = console::Sprintf("Account:  Business\nBusiness: %s\nDID:      %s\n\n"
                                          "This machine was enrolled already; its did.json is published now.",
                                          business.business_name, pushed->did),
              .output = said.str()};
    }
    return Failed(guard.error());  // already enrolled, or published keys the menu may not replace (no --replace-keys)
  }
  auto enrolled = setup::EnrolBusiness(request, progress);
  if (!enrolled) {
    return Failed(enrolled.error());
  }
  // The registry line comes after the identity and only when the form named a registry; the
  // registry's DID is taken from the form, the other values from the service's record and the
  // enrolment.
  return {.summary = console::Sprintf("Account:  Business\nBusiness: %s\nDomain:   %s\nDID:      %s\nProfile:  active\n"
                                   "Identity: %s",
                                   business.business_name, WebHost(business.org_did), business.org_did,
                                   enrolled->identity_id) +
                     RegistryLine(in.trust_registry_did),
          .output = said.str()};
}

// The DID is derived from the host and the account's uuid, and the same uuid is shown as the
// profile's name. Unlike DoBusinessSetup, each guard error ends the set-up here; there is no
// branch that only publishes.
OperationOutcome DoProfessionalSetup(const TokenAccount& start, const setup::IndividualInfo& account) {
  const std::string& uuid = start.id;
  const std::string did = setup::ProfessionalDID(start.host, uuid);
  setup::ProfessionalEnrolment request{.host = start.host,
                                       .token = start.token,
                                       .uuid = uuid,
                                       .account = account,
                                       .published = PublishedProfessional(did)};
  // The guard has to come before EnrolProfessional, so that a refusal is returned before the
  // enrolment has begun.
  if (auto guard = setup::GuardProfessional(request); !guard) {
    return Failed(guard.error());
  }
  DevNull devnull;
  std::ostringstream said;  // what finishing a pending rotation said
  const console::Progress progress{.out = devnull, .recovery = said};
  auto enrolled = setup::EnrolProfessional(request, progress);
  if (!enrolled) {
    return Failed(enrolled.error());
  }
  return {.summary = console::Sprintf("Account:  Professional\nName:     %s\nEmail:    %s\nDID:      %s\nProfile:  %s\n"
                                   "Identity: %s",
                                   account.name, account.email, did, uuid, enrolled->identity_id),
          .output = said.str()};
}

// One lookup tells which kind of account the token belongs to, and the branches below follow its
// answer. The form does not ask for the kind, so a wrong token and id pair ends at the lookup with
// the service's error.
OperationOutcome DoManagedSetup(const ManagedInput& in) {
  auto host = HostForToken(in.token);  // on a fresh machine this settles the session's environment
  if (!host) {
    return Failed(host.error());
  }
  if (auto checked = CheckAccountID(labels::kAccountID, in.account_id); !checked) {
    return Failed(checked.error());
  }
  // Bundles what the lookup has used, so the business and professional set-ups go on with the same
  // client, token and id and need not work them out again.
  const TokenAccount start{.host = *host, .client = setup::NewAPIClient(*host, in.token), .token = in.token,
                           .id = in.account_id};
  auto account = start.client.ResolveManagedToken(start.id);
  if (!account) {
    return Failed(TokenRefused(std::move(account.error())).error());
  }
  // Both the type and the record are required, because the record is dereferenced below. A member
  // answer without its record falls through to the checks that follow.
  if (account->type == setup::kAccountMember && account->member) {
    DevNull devnull;
    std::ostringstream said;  // what finishing a pending rotation said
    const console::Progress progress{.out = devnull, .recovery = said};
    auto enrolled = setup::EnrolMember(MemberRequest(start.client, start.host, *account->member), progress);
    if (!enrolled) {
      return Failed(enrolled.error());
    }
    return {.summary = MemberSummary(*enrolled), .output = said.str()};
  }
  if (account->type == setup::kAccountProfessional && account->professional) {
    return DoProfessionalSetup(start, *account->professional);
  }
  // Here only the record counts, not the type. An answer of type "member" with neither a member
  // nor a business record ends here, and the message quotes "member" as the account named.
  if (!account->business) {
    return Failed(errors::Failf("the enrolment service named the account %q but sent no record of it", account->type)
                      .error());
  }
  // The form's DNSSEC and trust registry answers travel on only in this branch; the member and
  // professional branches do not read them.
  return DoBusinessSetup(start, *account->business, in);
}

// Activation and push are judged apart: a failed activation is the operation's failure, while a
// failed push is reported inside a successful outcome.
OperationOutcome DoActivate(const ActivateInput& in) {
  auto business = ResolveBusiness(in.token, in.customer_id);
  if (!business) {
    return Failed(business.error());
  }
  DevNull devnull;
  std::ostringstream said;  // what finishing a pending rotation said
  const console::Progress progress{.out = devnull, .recovery = said};
  auto activated = setup::Activate({.host = business->host,
                                    .token = in.token,
                                    .customer_id = in.customer_id,
                                    .business = business->info,
                                    .say_no_config = true},
                                   progress);
  if (!activated) {
    return Failed(activated.error());
  }
  // The push's step says how it went; it does not undo the activation.
  tui::StepInfo push{.label = ""};
  std::string push_line;
  // push has three states. Absent, the step is marked neither passed nor failed and the summary
  // gets no DID line; present, it holds either success or the error that is shown.
  if (activated->push) {
    if (*activated->push) {
      push.passed = true;
      push_line = "\nDID:      pushed to service";
    } else {
      push.failed = true;
      push_line = console::Sprintf("\nDID:      not pushed (%v)", activated->push->error());
    }
  }
  // push_line carries its own leading newline, so without a push the summary ends at MANAGED. The
  // first two steps are passed outright, since a failed activation has returned already; only the
  // third varies.
  return {.summary = console::Sprintf("Business: %s\nCustomer: %s\nIdentity: %s\nMode:     MANAGED%s",
                                      business->info.business_name, in.customer_id, activated->identity_id,
                                      console::Own{push_line}),
          .steps = {{.passed = true}, {.passed = true}, push},
          .output = said.str()};
}

// Gathers all that Deploy needs before calling it: a valid name, the confirmed business and the
// organisation's current document. A failure in any of these returns before Deploy is called.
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
  auto document = setup::OrganisationDocument(business->client, in.customer_id, org_did);
  if (!document) {
    return Failed(errors::FailWrap(std::move(document.error()), "pulling org DID").error());
  }
  DevNull devnull;
  std::ostringstream said;  // what finishing a pending rotation said
  const console::Progress progress{.out = devnull, .recovery = said};
  // The document is moved into the request and must not be read after this call.
  auto installed = setup::Deploy({.host = business->host,
                                  .token = in.token,
                                  .customer_id = in.customer_id,
                                  .business = business->info,
                                  .profile = in.profile_name,
                                  .email = email,
                                  .document = std::move(*document)},
                                 progress);
  if (!installed) {
    return Failed(installed.error());
  }
  return {.summary = console::Sprintf("Profile:  %s\nType:     department\nEmail:    %s\nDID:      %s",
                                      in.profile_name, email, org_did),
          .output = said.str()};
}

// Needs no token and makes no account lookup of its own, unlike DoDeploySetup; the name is checked
// before the workflow is called.
OperationOutcome DoAddProfile(const AddProfileInput& in) {
  if (!ValidateLabel(in.profile_name)) {
    return Failed(InvalidProfileName(in.profile_name));
  }
  DevNull devnull;
  std::ostringstream said;  // what finishing a pending rotation said
  const console::Progress progress{.out = devnull, .recovery = said};
  auto installed = setup::AddProfile({.info = {.display_name = in.full_name,
                                               .email = in.email,
                                               .key_type = in.key_type,
                                               .profile_id = in.profile_name,
                                               .is_new_did = false}},
                                     progress);
  if (!installed) {
    return Failed(installed.error());
  }
  // The form holds no DID, so the one shown comes from what AddProfile installed.
  return {.summary = console::Sprintf("Profile:  %s\nType:     %s\nEmail:    %s\nDID:      %s", in.profile_name,
                                      in.key_type, in.email, installed->info.did),
          .output = said.str()};
}

}  // namespace quorvane::setupcli
