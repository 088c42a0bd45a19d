// The administrator's side of a shared profile. The enrolment service gives the profile's context (its
// business, document, members and their keys); on the first publication or with a rotation the profile
// gets new keys; its keys are sealed into a signed bundle, encrypted once per holder and published with the
// document in one request. The holders' sync passes install the grants.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/publish/context.h"
#include "internal/setup/api_client.h"
#include "internal/setup/api_records.h"
#include "internal/sharedprofile/sharedprofile.h"

namespace quorvane::publish {

// LoadSigner gives the profile whose key signs the bundles (`name`, or the active profile when empty) with
// the name shown for it, and its keys: it must be the organisation or one of its ":public:" identities, and
// not itself a shared profile. A post-quantum key that does not load is left out.
errors::Result<std::pair<std::string, sharedprofile::Signer>> LoadSigner(const config::Config& config,
                                                                         std::string_view name,
                                                                         std::string_view org_did);

// RotateSharedKeys archives the profile's current keys (an existing key file that cannot be read stops the
// rotation before anything is replaced), makes the three new pairs for its key folder, moves the old
// methods of the profile's document (public/<name>/did.json here, else the service's copy) to its key
// history and appends the new ones; all of it is staged and put in place in one step
// (setup::StagedRotation) under the set-up lock `held`. It gives the document.
errors::Result<didcore::DIDDocument> RotateSharedKeys(const std::filesystem::path& home, std::string_view name,
                                                      std::string_view org_did,
                                                      const std::optional<didcore::DIDDocument>& context_document,
                                                      config::SetupLock& held, const console::Progress& progress);

struct SharedProfileRequest {
  std::filesystem::path home;
  std::string name;         // the shared profile, a profile label
  bool rotate = false;      // new keys, and every holder granted again
  std::string signer;       // the profile whose key signs the bundles; empty: the active profile
  config::Config config;    // the managed configuration of this machine
  std::string customer_id;  // the business account of the publishing identity
  std::string identity_id;  // the publishing identity, which the profile names in config.json
  setup::APIClient client;  // the enrolment service of the action token, with the token
  std::string install_frame;  // the line shown before and after a first publication's installation
};

struct SharedProfileSummary {
  bool published = false;  // false: nothing to do, no member waits for a bundle
  setup::SharedPublishResult answer;
};

// PublishSharedProfile runs the phases one after the other: the checks (the context asked for, the signer
// loaded), under the set-up lock the keys (installed on the first publication, rotated, or checked against
// the published document) and the sealing of a grant per holder, then the publication. Its lines go to
// `progress`; a failure is an error, carrying Stopped where the command words it itself.
errors::Result<SharedProfileSummary> PublishSharedProfile(const SharedProfileRequest& request,
                                                          const console::Progress& progress);

}  // namespace quorvane::publish
