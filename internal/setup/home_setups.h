// The set-ups of the home apart from the enrolments: the self-managed organisation, a profile added under
// the organisation, the activation of managed mode, the deployment of a department profile and the removal
// of a profile. Each takes the answers gathered before it and a progress sink, takes the set-up lock, and
// gives what it did or the first failure. The command line and the full-screen menu both call them; where
// the two differ, the request says which front end asks.
#pragma once

#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "internal/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/setup/api_records.h"
#include "internal/setup/install.h"
#include "internal/setup/progress.h"

namespace quorvane::setup {

// How a set-up takes the set-up lock: against what a set-up that asked questions saw of it before them
// (`seen`; it finished pending rotations then), or, for none, afresh, finishing pending rotations under it.
struct LockFrom {
  const config::SetupTicket* seen = nullptr;
};

// SelfManagedSetUp is the organisation's own identity as the questions found it: a fresh document or keys
// added to the one published.
struct SelfManagedSetUp {
  UserInfo info;
  LockFrom lock;
  AnchorOptions anchor;  // how a DNSSEC anchor is looked up
};
errors::Result<Setup> SetUpSelfManaged(const SelfManagedSetUp& request, Progress& progress);

// ProfileAddition is a staff or department profile added to the organisation's document. With
// `organisation_from_home` (the menu) the organisation, the identity that publishes it and the document
// are read from the home under the lock; else `info` holds them (the command line found them before its
// questions).
struct ProfileAddition {
  UserInfo info;
  LockFrom lock;
  bool organisation_from_home = false;
};
errors::Result<Setup> AddProfile(const ProfileAddition& request, Progress& progress);

// Activation puts an existing installation under the business identity of a token and customer id.
struct Activation {
  std::string host;
  std::string token;
  std::string customer_id;
  BusinessInfo business;
  std::string environment;  // recorded in config.json; empty: the recorded one stays
  // The menu's wording of a config.json that cannot be read: "no existing config.json: <why>".
  bool say_no_config = false;
};
// Activated is what an activation did: the identity, and how the push of the home's did.json went (none:
// the home has no readable document).
struct Activated {
  std::string identity_id;
  std::optional<errors::Status> push;
};
errors::Result<Activated> Activate(const Activation& request, Progress& progress);

// Deployment is a department profile whose keys are added to the organisation `document` the enrolment
// service holds (the caller pulled it and checked it is the organisation's).
struct Deployment {
  std::string host;
  std::string token;
  std::string customer_id;
  BusinessInfo business;
  std::string profile;
  std::string email;
  didcore::DIDDocument document;
};
errors::Result<Setup> Deploy(const Deployment& request, Progress& progress);
// OrganisationDocument pulls the organisation document the enrolment service holds for the customer; one
// of another DID is refused ("document is X, not Y"): keys added to it would be re-signed and published
// under that DID.
errors::Result<didcore::DIDDocument> OrganisationDocument(const APIClient& client, std::string_view customer_id,
                                                          std::string_view org_did);

// ProfileRemoval removes profile `name` from config.json (and the e-mail addresses that name it) under the
// config lock, and only once that is saved deletes its folders keys/NAME, public/NAME and, for an
// individual profile unless `keep_user_documents`, user/NAME. A name that is not one plain folder deletes
// nothing. The enrolment host of a professional's profile is found before anything changes.
struct ProfileRemoval {
  std::string name;
  LockFrom lock;
  bool keep_user_documents = false;  // the command line leaves user/NAME
};
struct Removed {
  config::Profile profile;
  std::optional<std::string> now_active;  // set when the active profile changed; empty: none is
  std::optional<errors::Error> folders_kept;  // why the folders stay
  std::string remote_host;  // of a professional's profile, whose copy stays published
};
errors::Result<Removed> RemoveProfile(const ProfileRemoval& request, Progress& progress);

}  // namespace quorvane::setup
