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
// RecoverRotations does either for every rotation whose process has ended; the key tool's next rotation, every
// set-up writer of keys, did.json or config.json (enrolments and the menu's too), the member sync and
// quorvane-check run it first (FinishRotations and its kin). A profile addition, a document update
// (did.json with its sidecar) and the installation of a member's shared-profile grant (its keys, its
// document and config.json) are staged the same way.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/lock.h"
#include "platform/errors/errors.h"
#include "internal/setup/key_archive.h"
#include "platform/files/unique_fd.h"

namespace quorvane::setup {

inline constexpr std::string_view kRotationDirName = ".rotation";
inline constexpr std::string_view kRotationJournalName = "journal.json";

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

// What RecoverRotations did with one rotation it found.
struct Recovery {
  enum class Outcome {
    kFinished,  // the journal was there (or the rotation was done): every file is in place now
    kCleared,   // no journal: nothing had been put in place, the staged files are gone
    kStale,     // a target changed after the journal was written (`changed`): the staged files are gone
    kUnderWay,  // its process still runs: left alone
    kFailed,    // it could not be finished, `error` says why: cleared (`cleared`) or left for another try
    kNotAFolder,  // `path` is no folder but `changed` (a pipe, a file, a link): made by no writer, left alone
  };
  std::string profile;
  StagedRotation::Kind kind = StagedRotation::Kind::kRotation;
  Outcome outcome = Outcome::kCleared;
  std::filesystem::path archive;  // kFinished: the old keys' archive folder, when the rotation made one
  std::optional<errors::Error> error;  // kFailed: why; kUnderWay: why it was not looked at, when it may have ended
  std::string changed;            // kStale: the target (relative to the home) that changed; kNotAFolder: what it is
  std::filesystem::path path;     // kNotAFolder: the entry
  int moves_made = 0;             // kStale, kFailed: moves the interrupted run had made, which stay
  int moves = 0;                  // kFailed: the moves of its journal
  bool cleared = false;           // kFailed: what it staged was removed, nothing is left to finish
};

// Describe says in one sentence what became of the rotation, for the user.
std::string Describe(const Recovery& r);

// RecoverRotations finishes or clears every rotation under home/keys whose process has ended, and reports
// each one it found, in profile order. Finishing one writes keys and did.json, so it works under the set-up
// lock, which it takes only when it finds one, waiting at most `wait`; when the lock cannot be had (another
// set-up is running) every rotation found is left alone as under way. With `seen`, the lock must not have
// been held since `seen` was observed, and `seen` then becomes this recovery's own hold: the caller's later
// SetupLock::Take(home, *seen) still fails when anybody else held the lock in between.
std::vector<Recovery> RecoverRotations(const std::filesystem::path& home, config::SetupTicket* seen = nullptr,
                                       std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// RecoverRotationsHeld is RecoverRotations for a caller that holds the set-up lock already.
std::vector<Recovery> RecoverRotationsHeld(const std::filesystem::path& home);

// ReportRecoveries says on `out` (a line each, indented) what became of every rotation finished or cleared,
// and of every entry of a staging folder's name that is no folder (which blocks no writer), and fails with
// the sentence of the first one still under way or that could not be finished: a writer of keys, did.json
// or config.json must then not go on, since it would work on files about to change.
errors::Status ReportRecoveries(const std::vector<Recovery>& found, std::ostream& out);

// FinishRotations is what every writer of keys, did.json, its sidecars or config.json does before it reads
// what it will rewrite: it finishes or clears every pending rotation (RecoverRotations with `seen`, waiting
// for the set-up lock as a set-up does), reports them (ReportRecoveries), and removes the leftovers of killed
// writers that nobody holds, saying so (SweepLeftovers).
errors::Status FinishRotations(const std::filesystem::path& home, config::SetupTicket& seen, std::ostream& out);
// FinishRotations without a ticket is the same for a writer that asked no questions (the member sync): any
// set-up may have run before it.
errors::Status FinishRotations(const std::filesystem::path& home, std::ostream& out);
// FinishRotationsHeld is the same for a caller that holds the set-up lock already.
errors::Status FinishRotationsHeld(const std::filesystem::path& home, std::ostream& out);
// LockAndFinishRotations is how a writer that asks nothing more takes the set-up lock: it takes it (waiting
// as a set-up does) and, holding it, finishes or clears every pending rotation (FinishRotationsHeld). A
// failure of either leaves the lock released and nothing else changed.
errors::Result<config::SetupLock> LockAndFinishRotations(const std::filesystem::path& home, std::ostream& out);

}  // namespace quorvane::setup
