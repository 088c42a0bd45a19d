// The set-ups of the home apart from the enrolments: the self-managed organisation, a profile added under
// the organisation, the activation of managed mode, the deployment of a department profile and the removal
// of a profile. Each takes the answers gathered before it and a progress sink, takes the set-up lock, and
// gives what it did or the first failure. The command line and the full-screen menu both call them; where
// the two differ, the request says which front end asks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/console/progress.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"
#include "internal/setup/api_records.h"
#include "internal/setup/backup.h"
#include "internal/setup/install.h"

namespace quorvane::setup {

// How a set-up takes the set-up lock: against what a set-up that asked questions saw of it before them
// (`seen`; it finished pending rotations then), or, for none, afresh, finishing pending rotations under it.
struct LockFrom {
  const config::SetupTicket* seen = nullptr;
};

// SelfManagedStart is what a self-managed set-up of a DID starts from: the home's own did.json when it is
// that DID's document (what the home holds wins over what is published), else the document published at the
// DID's address, else none (a fresh organisation).
struct SelfManagedStart {
  std::optional<didcore::DIDDocument> document;
  bool from_home = false;
  bool has_active = false;  // the document has an "#active" key
  std::string where;        // the home's did.json or the address it was fetched from
  // With no document: why the address could not tell whether one is published ("could not check <URL>:
  // <reason>"); empty when it answered that there is none (404).
  std::string unchecked;
};
// FindSelfManagedStart looks for it. A document published at the address under another DID is refused
// ("published document is X, not Y (<url>)"): keys added to it would be published under that DID. So is a
// home whose did.json is another DID's document ("this home's did.json is the DID document of X, not Y;
// ..."): a fresh one would replace it. Only a 404 says that nothing is published; any other failure (a
// time-out, an unknown name, a refused connection, TLS, a 5xx, a body that is no document) leaves `unchecked`
// set. The fetch waits QUORVANE_SITE_CHECK_TIMEOUT seconds when set, else the resolver's time-out.
errors::Result<SelfManagedStart> FindSelfManagedStart(const std::filesystem::path& home, std::string_view did);

// UncheckedAddress is the detail of a set-up refused because the DID's address could not be checked and
// nobody confirmed that nothing is published there.
struct UncheckedAddress {
  std::string why;  // "could not check <URL>: <reason>"
};

// AddedKey is a key added to a DID's existing document by a self-managed set-up: key type "department" or
// "personal", and its profile name (a personal key without one gets a generated id).
struct AddedKey {
  std::string key_type;
  std::string name;
};

// KeyPurposeNeeded is the detail of a self-managed set-up refused because the DID has a document already,
// to which a key is added, and the request says no key: which, and where the document is.
struct KeyPurposeNeeded {
  std::string did;
  std::string where;
};

// SelfManagedSetUp is the organisation's own identity: `info` holds the answers of a fresh organisation
// (domain, DID, names, e-mail, DNSSEC, trust registry). Under the set-up lock the workflow looks again for
// what the DID starts from (FindSelfManagedStart): a document (the home's or the published one) gets
// `added_key` appended, and a request without one is refused (KeyPurposeNeeded) instead of replacing it;
// only with none is a fresh organisation made, or over a document without "#active" when
// `replace_inactive` says so. With `seen` (the command line, which asked its questions for that start) a
// start that changed meanwhile is refused and nothing is written. A start whose address could not be
// checked makes a fresh organisation only when `nothing_published` says the user confirmed that nothing is
// published there; else it is refused (UncheckedAddress) and nothing is written: a fresh document deployed
// over a published one would drop every key and department in it.
struct SelfManagedSetUp {
  UserInfo info;
  std::optional<AddedKey> added_key;
  bool replace_inactive = false;
  bool nothing_published = false;
  const SelfManagedStart* seen = nullptr;
  LockFrom lock;
  AnchorOptions anchor;  // how a DNSSEC anchor is looked up
};
errors::Result<Setup> SetUpSelfManaged(const SelfManagedSetUp& request, const console::Progress& progress);

// ProfileAddition is a staff or department profile added to the organisation's document. `info` holds the
// answers (key type, profile name, e-mail, full name); under the set-up lock the organisation, the identity
// that publishes it and the document the keys go into are read from the home (HomeOrganisation,
// HomeDocument): both front ends add to what the home holds, never to a published copy it may be ahead of.
struct ProfileAddition {
  UserInfo info;
  LockFrom lock;
};
errors::Result<Setup> AddProfile(const ProfileAddition& request, const console::Progress& progress);

// HomeOrganisation fills `info` with the organisation a profile is added to: the DID that the publishing
// identity names (its token, customer and enrolment address then publish the new keys), or for a
// self-managed installation the DID of an organisation profile. None: "no organisation DID found in
// existing configuration".
errors::Status HomeOrganisation(const config::Config& cfg, UserInfo& info);
// HomeDocument reads and parses did.json of the home, the document a profile's keys are added to; one that
// cannot be read (missing, a folder, a pipe) or parsed is "adding keys to an existing DID document needs
// that document: ..." with why.
errors::Result<didcore::DIDDocument> HomeDocument(const std::filesystem::path& home);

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
errors::Result<Activated> Activate(const Activation& request, const console::Progress& progress);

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
errors::Result<Setup> Deploy(const Deployment& request, const console::Progress& progress);
// OrganisationDocument pulls the organisation document the enrolment service holds for the customer; one
// of another DID is refused ("document is X, not Y"): keys added to it would be re-signed and published
// under that DID.
errors::Result<didcore::DIDDocument> OrganisationDocument(const APIClient& client, std::string_view customer_id,
                                                          std::string_view org_did);

// ProfileRemoval removes profile `name`: its keys are archived first (CreateBackup; a failure removes
// nothing), then it goes from config.json (with the e-mail addresses that name it) under the config lock;
// the keys of it that the home's did.json lists as current (KeysToRetire) move to its key history then, with
// their deactivated time, did.json signed anew by the organisation and written with config.json in one
// staged commit (so that signatures made before still verify with a trusted time, and no one encrypts to a
// key whose private half is gone); and
// only once that is saved are its folders keys/NAME, public/NAME and, for an individual profile unless
// `keep_user_documents`, user/NAME deleted. A name that is not one plain folder deletes nothing. The
// enrolment host of a professional's profile is found before anything changes.
struct ProfileRemoval {
  std::string name;
  LockFrom lock;
  bool keep_user_documents = false;  // the command line leaves user/NAME
  BackupOptions backup;
};
struct Removed {
  std::filesystem::path archive;  // the archive of the keys; empty: the profile had no key folder
  config::Profile profile;
  std::optional<std::string> now_active;  // set when the active profile changed; empty: none is
  std::optional<errors::Error> folders_kept;  // why the folders stay
  std::string remote_host;  // of a professional's profile, whose copy stays published
  std::vector<std::string> retired;  // the fragments moved to did.json's key history; empty: none
  std::filesystem::path document;    // the did.json they were retired in
  bool resigned = false;             // its sidecar was signed anew
};
errors::Result<Removed> RemoveProfile(const ProfileRemoval& request, const console::Progress& progress);

}  // namespace quorvane::setup
