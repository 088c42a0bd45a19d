// A profile's DID document re-encoded: the same keys written in the standard multibase form, the previous
// document kept beside it, the document signed anew and published. The checks come first (PlanReencode), so
// that a front end can ask for a confirmation between the two and a refusal changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/config/lock.h"
#include "internal/console/progress.h"
#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/profilekeys/profile_files.h"

namespace quorvane::profilekeys {

// What a re-encoding is asked for: the home directory and the profile (its name, e-mail address or key id).
struct ReencodeRequest {
  std::filesystem::path home;
  std::string profile;
};

// ReencodePlan is what the checks found, for Reencode to carry out; only PlanReencode makes one.
struct ReencodePlan {
  config::SetupTicket ticket;  // what the checks read must still be there when the lock is taken
  ProfileContext context;
  OwnDocument document;         // the profile's own document, as read
  didcore::DIDDocument encoded;  // the same document in the standard form
  int rewritten = 0;            // key values the standard form rewrites; none: nothing to do
  std::optional<crypto::Ed25519PrivateKey> key;
  WipedBytes pq_key;
};

// PlanReencode finishes or clears what rotations that ended midway left (they rewrite the document it
// reads), then reads the profile's own document and says what the re-encoding would change. With nothing
// to rewrite it says so and loads no key.
errors::Result<ReencodePlan> PlanReencode(const ReencodeRequest& request, const console::Progress& progress);

// What a re-encoding did.
struct ReencodeSummary {
  std::string deploy_url;  // where a self-hosted profile deploys its document; empty for an enrolled one
};

// Reencode carries out a plan with something to rewrite: under the set-up lock it puts the outgoing sidecar
// into the history, keeps the previous document as did.json.pre-reencode, writes and signs the new one and
// publishes it.
errors::Result<ReencodeSummary> Reencode(ReencodePlan plan, const console::Progress& progress);

}  // namespace quorvane::profilekeys
