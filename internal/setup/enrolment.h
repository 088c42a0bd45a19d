// The enrolments by token: a business account (the organisation's profile "active"), a professional
// account (a profile named by its UUID) and a member invite of a business (a profile named by the member's
// slug, redeemed with the service). Each takes the answers gathered before it and a progress sink, takes
// the set-up lock (finishing a pending rotation first), installs, and gives what it did or the first
// failure. The command line and the full-screen menu both call them; what they print stays theirs.
#pragma once

#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/console/progress.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/setup/api_records.h"
#include "internal/setup/install.h"
#include "internal/setup/reenrolment_guard.h"

namespace quorvane::setup {

// CheckBusinessAccount and CheckProfessionalAccount hold what the service said of an account to the rules
// of what a user types, before any of it is shown or written. The enrolments check again.
errors::Status CheckBusinessAccount(const BusinessInfo& business);
errors::Status CheckProfessionalAccount(const IndividualInfo& account);

// BusinessEnrolment is a business account to install: the token's enrolment host, the token, the
// customer id and the service's record of the business; what the service publishes as the organisation's
// document (PublishedBusiness, which the re-enrolment guard reads); and the answers.
struct BusinessEnrolment {
  std::string host;
  std::string token;
  std::string customer_id;
  BusinessInfo business;
  Published published;
  bool replace_keys = false;
  bool dnssec = false;
  std::string trust_registry_did;  // empty: no TrustRegistry service
  std::string trust_registry_api;
};

// ProfessionalEnrolment is a professional account to install: host, token, the account's UUID and the
// service's record of it, its published document and whether its keys may be replaced.
struct ProfessionalEnrolment {
  std::string host;
  std::string token;
  std::string uuid;
  IndividualInfo account;
  Published published;
  bool replace_keys = false;
};

// Enrolled is what a business or professional enrolment did: the identity the profile is under, the
// installation (its home, its document, its summary lines) and config.json as it was before.
struct Enrolled {
  std::string identity_id;
  Setup installer;
  std::optional<config::Config> before;
};

// GuardBusiness and GuardProfessional run the re-enrolment guard on config.json as it is now, before the
// questions: an AlreadyEnrolled error, a refusal, or the --replace-keys warning to show (empty: none). A
// business enrolment held here whose document the service does not hold (it answered 404) is an
// UnpublishedEnrolment error instead: FinishBusinessPush publishes it.
errors::Result<std::string> GuardBusiness(const BusinessEnrolment& request);
errors::Result<std::string> GuardProfessional(const ProfessionalEnrolment& request);

// EnrolBusiness and EnrolProfessional run the re-enrolment guard again under the set-up lock (its error,
// an AlreadyEnrolled one among them, comes back as it is), make the identity and install. The lock is
// released when they return.
errors::Result<Enrolled> EnrolBusiness(const BusinessEnrolment& request, const console::Progress& progress);
errors::Result<Enrolled> EnrolProfessional(const ProfessionalEnrolment& request, const console::Progress& progress);

// BusinessPushed is what FinishBusinessPush did: the document it published and where it lies.
struct BusinessPushed {
  std::string did;
  std::filesystem::path document;
};

// FinishBusinessPush publishes the organisation's did.json of this home for an enrolment held here that the
// service holds no document for (an enrolment stopped before its push), under the set-up lock, after the
// guard has found it so again. Its step lines go to the progress sink; a failed upload is "failed to push DID
// to API" with the cause, and nothing else changes.
errors::Result<BusinessPushed> FinishBusinessPush(const BusinessEnrolment& request, const console::Progress& progress);

// MemberEnrolment is a member invite to install and redeem: the client of the token's service, its host,
// the invite as the service sent it and the User-Agent the redemption names.
struct MemberEnrolment {
  APIClient client;
  std::string host;
  MemberInvite invite;
  std::string user_agent;
};

// MemberEnrolled is what a member enrolment did: the invite, the member DID the redemption confirmed, the
// identity the member token was stored under and the active profile before it.
struct MemberEnrolled {
  MemberInvite invite;
  std::string did;
  std::string identity_id;
  std::string active_before;  // empty: none
};

// EnrolMember installs a member invite, redeems it and stores the member token under the config lock. A
// slug that is no profile label, or that names another profile of this machine, writes nothing; a failed
// redemption keeps the keys and configuration it installed (its APIError stays findable in the chain).
errors::Result<MemberEnrolled> EnrolMember(const MemberEnrolment& request, const console::Progress& progress);

}  // namespace quorvane::setup
