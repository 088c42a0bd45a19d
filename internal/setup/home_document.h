// The home's did.json as the organisation writes it: which profile signs it, and the one staged write of the
// document with its new sidecar (and config.json with them when it changes too), so that a kill between
// them never leaves a sidecar of the document before, or profiles config.json names that did.json does
// not publish, or did.json publishing keys of a profile config.json no longer holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/console/progress.h"
#include "internal/setup/staged_rotation.h"
#include "platform/errors/errors.h"

namespace quorvane::setup {

// FindOrgProfile gives the organisation's profile: one of key type "org", else one with key id "active"
// whose DID has neither ":public:" nor ":user:"; each search takes the first in name order.
std::optional<std::pair<std::string, config::Profile>> FindOrgProfile(const config::Config& config);

// KeysToRetire gives the fragments ("#finance", "#finance-encrypt", "#finance-pq") of profile `name`'s keys
// that the home's did.json lists as current and that no other profile of `config` holds: what removing the
// profile retires. Empty when the document is missing, unreadable, or of another DID than the profile's, or
// when no organisation profile would be left to sign it.
std::vector<std::string> KeysToRetire(const std::filesystem::path& home, const config::Config& config,
                                      const std::string& name);

// HomeDocumentWrite is one staged write of the home's did.json.
struct HomeDocumentWrite {
  std::filesystem::path home;
  std::string org_name;            // the profile whose staging folder holds it
  std::filesystem::path did_json;  // where did.json lies
  std::string bytes;               // its new bytes
  config::Profile org;             // the profile that signs it
  config::Config* config = nullptr;  // written as config.json with it; null: config.json stays
  StagedRotation::Kind kind = StagedRotation::Kind::kDocument;
};

// StageHomeDocument puts the write in place in one commit, did.json signed anew with the organisation key
// (and its ML-DSA-44 key when it has one). It tells whether the sidecar was written; a signature that
// cannot be made is a warning on progress.err, and the document goes in without it. The caller holds the
// set-up and config locks.
errors::Result<bool> StageHomeDocument(const HomeDocumentWrite& write, const console::Progress& progress);

}  // namespace quorvane::setup
