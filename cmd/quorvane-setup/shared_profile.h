// business --shared-profile NAME --action-token T [--rotate] [--signer P] [--identity ID]: the
// administrator's side of a shared profile. The enrolment service gives the profile's context (its
// business, document, members and their keys); on the first publication or with --rotate the profile gets
// new keys; its keys are sealed into a signed bundle, encrypted once per holder and published with the
// document in one request. The holders' sync passes install the grants.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "internal/errors/errors.h"
#include "internal/sharedprofile/sharedprofile.h"

namespace quorvane::setupcli {

// LoadSigner gives the profile whose key signs the bundles (`name`, or the active profile when empty) with
// the name shown for it, and its keys: it must be the organisation or one of its ":public:" identities, and
// not itself a shared profile. A post-quantum key that does not load is left out.
errors::Result<std::pair<std::string, sharedprofile::Signer>> LoadSigner(const config::Config& config,
                                                                         std::string_view name,
                                                                         std::string_view org_did);

// RotateSharedKeys archives the profile's current keys (an existing key file that cannot be read stops the
// rotation before anything is replaced), makes the three new pairs for keys/<name>, moves the old methods of
// the profile's document (public/<name>/did.json here, else the service's copy) to its key history and
// appends the new ones; all of it is staged and put in place in one step (setup::StagedRotation) under the
// set-up lock `held`. It gives the document.
errors::Result<didcore::DIDDocument> RotateSharedKeys(const std::filesystem::path& home,
                                                      const std::filesystem::path& keys_dir, std::string_view name,
                                                      std::string_view org_did,
                                                      const std::optional<didcore::DIDDocument>& context_document,
                                                      config::SetupLock& held);

// RunSharedProfile runs the command with the arguments after the word business and gives the exit status.
int RunSharedProfile(const std::vector<std::string>& args);

}  // namespace quorvane::setupcli
