// The journal of a staged change and what its writer and a recovery both do with it: the names a staging
// folder goes by, the record of each move, what a target is now, and putting the staged files in place.
// Shared by StagedRotation (staged_rotation.cc) and the recovery of interrupted ones (rotation_recovery.cc).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/setup/staged_rotation.h"
#include "platform/errors/errors.h"
#include "platform/json/binding.h"

namespace quorvane::setup {

struct JournalMove {
  std::string staged;
  std::string target;
  // What the target was when the journal was written (TargetState); a journal without it (written before
  // targets were recorded) is applied as it stands.
  std::string before;
  // The folder (relative to the home) the staged file is in when it is not the staging folder: one beside
  // the target, on the target's file system.
  std::string folder;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("staged", &JournalMove::staged), json::Field("target", &JournalMove::target),
                      json::Field("before", &JournalMove::before, json::kOmitEmpty),
                      json::Field("folder", &JournalMove::folder, json::kOmitEmpty)};
  }
};

struct StagedRotation::Journal {
  std::string profile;
  std::string kind;  // empty: a key rotation; "addition", "document", "grant": the other kinds
  std::string archive;
  std::string archive_key_folder;
  std::string archive_stamp;
  std::vector<JournalMove> moves;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("profile", &Journal::profile), json::Field("kind", &Journal::kind, json::kOmitEmpty),
                      json::Field("archive", &Journal::archive, json::kOmitEmpty),
                      json::Field("archiveKeyFolder", &Journal::archive_key_folder, json::kOmitEmpty),
                      json::Field("archiveStamp", &Journal::archive_stamp, json::kOmitEmpty),
                      json::Field("moves", &Journal::moves)};
  }
};

namespace journal {

inline constexpr std::string_view kNewPrefix = ".rotation-new-";  // being made by Begin
inline constexpr std::string_view kDoneName = ".rotation-done";    // everything in place, being removed
// A second staging folder, beside targets on another file system than the key folder:
// ".rotation-staged-<profile>".
inline constexpr std::string_view kSideFolderPrefix = ".rotation-staged-";
// An empty file in the staging folder of anything but a key rotation, named as the journal names the kind
// ("addition", "pull", ...), so that one cleared before its journal, or still under way, is told as what it
// is.
inline constexpr StagedRotation::Kind kMarkedKinds[] = {
    StagedRotation::Kind::kAddition, StagedRotation::Kind::kDocument, StagedRotation::Kind::kPull,
    StagedRotation::Kind::kReconciliation, StagedRotation::Kind::kGrant};

// JournalKind is the kind as the journal and a staging folder's mark name it ("addition", ...); empty for a
// key rotation.
std::string_view JournalKind(StagedRotation::Kind kind);

// TargetState is what a move's target is now: "absent", or the SHA-256 of its content. A recovery compares
// it with the journal's record before it moves anything, so that a file another command rewrote after the
// journal was written is never replaced by what was staged before it.
errors::Result<std::string> TargetState(const std::filesystem::path& target);

// StagedPath is where a move's staged file is.
std::filesystem::path StagedPath(const std::filesystem::path& home, const std::filesystem::path& folder,
                                 const JournalMove& m);

// RemoveSideFolders removes the journal's second staging folders, with what is left in them.
void RemoveSideFolders(const std::filesystem::path& home, const StagedRotation::Journal& j);

// Apply puts a journal's files in place. Each step is skipped when its staged file is gone (moved by an
// earlier try), so a journal can be applied again after any interruption.
errors::Result<std::filesystem::path> Apply(const std::filesystem::path& home, const std::filesystem::path& folder,
                                            const StagedRotation::Journal& j, const std::function<void()>& wrote);

// Finish marks the rotation done in one step, by the folder's name, and then removes it with what is left in
// it (the journal, temporary files of writes that never finished): a folder found with that name was
// finished, whatever of it is left.
errors::Status Finish(const std::filesystem::path& folder, const std::function<void()>& wrote);

}  // namespace journal
}  // namespace quorvane::setup
