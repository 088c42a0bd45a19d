// A key rotation put in place as one step, so that a profile's key files and the DID document that publishes
// them never disagree for longer than the moves between them, and an interrupted rotation can always be
// finished or undone.
//
// Everything a rotation writes (the new key files, the copies of the old ones, the new did.json, its sidecar
// and history) is made first in a staging folder beside the profile's keys, keys/<profile>/.rotation, which
// the rotating process holds by a lock that goes with the process (also when it is killed). Then a journal
// that says where each staged file goes is written into that folder, and only then are the files moved into
// place and the folder removed. Before the journal exists nothing outside the folder has changed, so an
// interrupted rotation is cleared by removing the folder; once it exists every move can be made (again), so
// the rotation is finished, unless a target is no longer what the journal recorded of it (another command
// rewrote it since): then the staged files are older than what is there, and the rotation is cleared.
// RecoverRotations (rotation_recovery.h) does either for every rotation whose process has ended; the key
// tool's next rotation, every set-up writer of keys, did.json or config.json (enrolments and the menu's
// too), the member sync and quorvane-check run it first (FinishRotations and its kin). A profile addition, a document update
// (did.json with its sidecar) and the installation of a member's shared-profile grant (its keys, its
// document and config.json) are staged the same way.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "platform/errors/errors.h"
#include "internal/setup/key_archive.h"
#include "platform/files/unique_fd.h"

namespace quorvane::setup {

inline constexpr std::string_view kRotationDirName = config::kStagingDirName;
inline constexpr std::string_view kRotationJournalName = config::kStagingJournalName;

// For tests of interrupted rotations only: set to N, the rotating process kills itself (SIGKILL, as kill -9
// does) right after its N-th write, counting the staged files, the journal, each move and the removals.
inline constexpr std::string_view kRotationKillAfterEnv = "QUORVANE_TEST_ROTATION_KILL_AFTER";

class StagedRotation {
 public:
  // What is staged: a rotation of a profile's keys, a new profile's keys with the document and config.json
  // that name them, a document with its sidecar (the same steps, another sentence for the user): pulled,
  // reconciled with the home's keys, or else updated; or a granted shared profile's keys with its document
  // and config.json.
  enum class Kind { kRotation, kAddition, kDocument, kPull, kReconciliation, kGrant };

  // Begin makes and holds the staging folder of `profile` in the home directory. It fails when one is there
  // already: a rotation of the profile under way, or an interrupted one RecoverRotations has not cleared.
  static errors::Result<StagedRotation> Begin(const std::filesystem::path& home, std::string_view profile,
                                              Kind kind = Kind::kRotation);

  StagedRotation(StagedRotation&& other) noexcept;
  StagedRotation& operator=(StagedRotation&&) = delete;
  StagedRotation(const StagedRotation&) = delete;
  StagedRotation& operator=(const StagedRotation&) = delete;
  // A rotation dropped before Commit wrote its journal leaves nothing: the folder goes.
  ~StagedRotation();

  // Folder is where the rotation writes what it stages.
  const std::filesystem::path& Folder() const { return folder_; }
  // FolderFor is where to stage a file that replaces one in `target_dir` (an absolute folder): Folder() when
  // both are on one file system, else a second staging folder made in target_dir, so that every move is a
  // rename within one file system (a key folder kept on another volume, linked from keys/<profile>).
  errors::Result<std::filesystem::path> FolderFor(const std::filesystem::path& target_dir);
  // Wrote counts one write the caller made into Folder().
  void Wrote();

  // Replace says that Folder()/staged (or FolderFor(the target's folder)/staged) replaces the file `target`
  // (a path relative to the home directory), made from what `target` is now: Commit refuses when it has
  // changed since, and so does a recovery. It fails when the target cannot be read.
  errors::Status Replace(std::string staged, std::filesystem::path target);
  // Archive says that the folder Folder()/staged goes into `key_folder` (relative to the home directory)
  // as its new key archive of `stamp` (PlaceKeyArchive). It is moved before any file is replaced.
  void Archive(std::string staged, std::filesystem::path key_folder, std::string stamp);

  // StageKeyArchive writes `copies` (the old keys as read) into the staging folder as the new key archive of
  // `key_folder` (a folder in the home) for `stamp`, which Commit places (Archive), counting each write; it
  // gives the archive folder the stamp would take now (FreeKeyArchive).
  errors::Result<std::filesystem::path> StageKeyArchive(const std::filesystem::path& key_folder,
                                                        const std::vector<KeyFileCopy>& copies, std::string stamp);
  // StageFile writes `bytes` (with `mode`) as the staged file that replaces `target` (a file in the home), in
  // FolderFor(its folder) under its own name, counts the write and records the move (Replace); it gives the
  // staged file's path.
  errors::Result<std::filesystem::path> StageFile(const std::filesystem::path& target, std::string_view bytes,
                                                  mode_t mode);

  // Commit writes the journal, puts everything in place (the archive first, then the files in the order
  // given) and removes the folder; it gives the archive folder as placed (empty without one). A failure
  // after the journal leaves the folder for RecoverRotations to finish.
  errors::Result<std::filesystem::path> Commit();
  // JournalWritten tells, after a failed Commit, whether the rotation stays for RecoverRotations (true) or
  // changed nothing (false).
  bool JournalWritten() const { return journal_written_; }

  // The journal as written: the profile, the archive to place (empty `archive`: none) and the moves.
  struct Journal;

 private:
  StagedRotation(std::filesystem::path home, std::string profile, std::filesystem::path folder,
                 files::UniqueFd lock);

  std::filesystem::path home_;
  std::string profile_;
  std::filesystem::path folder_;  // empty once moved from
  files::UniqueFd lock_;
  std::string archive_;  // the staged folder of copies, its key folder and stamp
  std::string archive_key_folder_;
  std::string archive_stamp_;
  struct Move {
    std::string staged;
    std::string target;  // relative to the home
    std::string before;  // what the target was when the staged file was made from it
  };
  Kind kind_ = Kind::kRotation;
  std::vector<Move> moves_;
  std::map<std::filesystem::path, std::filesystem::path> sides_;  // target folder -> its staging folder
  bool journal_written_ = false;
};

}  // namespace quorvane::setup
