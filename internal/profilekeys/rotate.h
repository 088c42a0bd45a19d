// A profile's key rotation: new key pairs for the profile, the outgoing sidecar into the history, the old key
// files into an archive folder, the old keys into the document's key history; the document signed anew (for a
// department in the organisation's document, by the organisation) and published. Every check comes first
// (PlanRotation), so that a front end can ask for a confirmation between the two and a refusal changes
// nothing; what the rotation writes is put in place in one step (setup::StagedRotation), and one that ended
// midway is finished or cleared before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/console/progress.h"
#include "internal/crypto/ed25519.h"
#include "platform/errors/errors.h"
#include "internal/profilekeys/profile_files.h"
#include "internal/setup/key_archive.h"

namespace quorvane::profilekeys {

// What a rotation is asked for: the home directory, the profile (its name, e-mail address or key id) and
// the reason the history records (one of vrfylog's reasons).
struct RotateRequest {
  std::filesystem::path home;
  std::string profile;
  std::string reason;
};

// The profile whose key signs the rotated document and under whose name it is published.
struct DocumentSigner {
  std::string name;
  config::Profile profile;
};

// RotationPlan is what the checks found, for Rotate to carry out; only PlanRotation makes one.
struct RotationPlan {
  config::SetupTicket ticket;  // what the checks read must still be there when the rotation takes the lock
  ProfileContext context;
  std::string reason;
  OwnDocument document;      // the document that publishes the profile's keys, as read
  bool owner = false;        // the profile signs that document itself (not a department of the organisation)
  DocumentSigner signer;     // who signs it: the profile, or its organisation
  std::filesystem::path key_folder;
  std::vector<setup::KeyFileCopy> old_keys;
  std::optional<crypto::Ed25519PrivateKey> signer_key;  // the organisation's key, for a department
  WipedBytes signer_pq;                                 // and its ML-DSA-44 key, when it loads
};

// PlanRotation checks everything a rotation needs and changes nothing of the profile: the reason, the
// profile, the document that publishes its keys (its own, or for a department its organisation's), who signs
// that document, where its keys are kept and the old key files themselves. On the way it says which profile
// it rotates and finishes or clears what rotations that ended midway left.
errors::Result<RotationPlan> PlanRotation(const RotateRequest& request, const console::Progress& progress);

// What a rotation did.
struct RotateSummary {
  std::string did;               // the profile's DID, whose document was rotated
  std::filesystem::path archive;  // where the old keys were archived
  std::filesystem::path document;  // the rotated document in the home
};

// Rotate carries out a plan: it stages the history entry, the copies of the old keys, the new keys, the
// document and its sidecar, puts them in place in one step under the set-up lock, and publishes the
// document. A failure after the staging's journal leaves the rotation for the next writer or check to finish.
errors::Result<RotateSummary> Rotate(RotationPlan plan, const console::Progress& progress);

}  // namespace quorvane::profilekeys
