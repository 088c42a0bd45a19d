// Whole-file replacement: readers of the target see the old content or the new, never a mixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/files/unique_fd.h"

namespace quorvane::files {

// The longest file name the system's file systems take, in bytes.
inline constexpr std::size_t kMaxFileName = 255;

// TempFileName is the name of the temporary file that replaces the file `name`: "." + name + "." + number +
// ".tmp", the copy of the name shortened (never inside a UTF-8 sequence) so that the whole stays within
// kMaxFileName bytes for every name that is legal itself.
std::string TempFileName(std::string_view name, std::uint32_t number);

// IsTempFileOf tells whether the folder entry `entry` is a temporary file that replaces the file `name`
// (TempFileName with any number).
bool IsTempFileOf(std::string_view entry, std::string_view name);

// RemoveStaleTempFiles removes from `folder` ("" for the current one) the temporary files of the file
// `name` that no writer holds any more (a run killed before it could remove its own) and gives their names,
// sorted. Files of another owner, and of writers still at work, stay.
std::vector<std::string> RemoveStaleTempFiles(const std::filesystem::path& folder, std::string_view name);

// RemoveUnheldFiles is RemoveStaleTempFiles for every regular file of `folder` whose name `matches`: each
// writer of such a file holds an exclusive flock on it while it works (the system drops the lock of a
// writer that was killed), so one that nobody holds is a leftover. One readdir of the folder.
std::vector<std::string> RemoveUnheldFiles(const std::filesystem::path& folder,
                                           const std::function<bool(std::string_view name)>& matches);

// RemoveStaleTempFilesOf is RemoveStaleTempFiles for many names of one folder in a single pass over it.
std::vector<std::string> RemoveStaleTempFilesOf(const std::filesystem::path& folder,
                                                std::span<const std::string> names);

// RecoveredPair is a pair of files that a killed CommitPair left half in place, as RecoverInterruptedPairs
// settled it: put back as it was before, or (`kept_new`) found wholly replaced already.
struct RecoveredPair {
  std::string first;   // the file names, in the folder
  std::string second;
  bool kept_new = false;
};

// RecoverInterruptedPairs settles in `folder` ("" for the current one) every pair whose writer was killed in
// CommitPair, as the journal it left says: the old pair is put back unless the new one was wholly in place,
// and the journal and the kept old files go. A pair whose writer is still at work stays. Give the pairs, in
// the order found.
std::vector<RecoveredPair> RecoverInterruptedPairs(const std::filesystem::path& folder);

// For tests only: when set to the path of a named pipe, CommitPair stops after putting its first file in
// place, writes "paused\n" to the pipe (waiting for a reader), and goes on once a writer has opened the pipe
// and closed it again. kPairPlacedPauseEnv does the same once both files are in place, before the kept old
// files and the journal go.
inline constexpr std::string_view kPairPauseEnv = "QUORVANE_TEST_PAIR_PAUSE";
inline constexpr std::string_view kPairPlacedPauseEnv = "QUORVANE_TEST_PAIR_PAUSE_PLACED";

// RemoveTempFilesOnSignals makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the writers in
// progress before the signal ends the process as it would have; one the process was started ignoring stays
// ignored. For programs that write large files.
errors::Status RemoveTempFilesOnSignals();

// WriteFileAtomic replaces `path` with `data` through a temporary file TempFileName(base, random) in the
// same directory, which is created with `mode` (never wider), written, flushed to disk and renamed over `path`;
// the directory is flushed after the rename. The finished file has exactly `mode`, whatever the umask.
// A failing step's own error is returned ("rename /d/.f.123.tmp /d/f: is a directory"); the temporary
// file is then removed and `path` keeps its previous content.
errors::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// WriteNewFileAtomic is WriteFileAtomic for a file made once that must never replace one: the finished
// temporary file is moved in only when `path` does not exist (yet), else the call fails with the system
// error EEXIST ("rename ...: file exists") and leaves the file there as it is. Two runs making the same
// file at once: one wins, the other learns it lost and can read the winner's file.
errors::Status WriteNewFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// AtomicFileWriter is WriteFileAtomic for content that comes in pieces (a file too large to hold in
// memory): the temporary file is made at Create with exactly `mode`, Write appends to it, and Commit
// flushes it, renames it over `path` and flushes the directory. Until Commit succeeds `path` keeps its
// previous content; a writer dropped without a successful Commit removes its temporary file.
class AtomicFileWriter {
 public:
  // kSynced flushes the file to disk before the rename, so that after a crash `path` holds the old content
  // or the whole new one. kUnsynced leaves that to the system: readers still never see a mixture, but a
  // crash soon after Commit may leave the new file incomplete; for large outputs that can be made again
  // from their source (a decrypted or encrypted copy), where a flush would cost more than the work itself;
  // such a file replaces its target by a swap of the two names (the old one then removed), since a rename
  // over it makes some file systems write the whole new file out inside the call.
  // kVolatile flushes neither the file nor the directory after the rename: for files in a private folder
  // that goes away with the task that wrote them (a request's copies), where a flush is pure waiting.
  enum class Durability { kSynced, kUnsynced, kVolatile };

  static errors::Result<AtomicFileWriter> Create(const std::filesystem::path& path, mode_t mode,
                                                 Durability durability = Durability::kSynced);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  errors::Status Write(std::string_view data);
  errors::Status Write(std::span<const std::uint8_t> data);
  errors::Status Commit();
  // CommitNew is Commit that never replaces: when `path` exists it fails with EEXIST and `path` stays.
  errors::Status CommitNew();

  // Retarget makes Commit replace `path` instead, for content whose name is known only at its end. The
  // path must lie in the folder of the one given to Create, where the temporary file is.
  void Retarget(std::filesystem::path path) { path_ = std::move(path); }

  // CommitPair puts the two writers' files in place so that both targets are replaced or neither is (the two
  // must lie in one folder): `second` goes in first, and `first` completes the pair. With `replace` off
  // neither may replace a file: a target that exists fails the pair with EEXIST and both stay as they were.
  // Until `first` is in place the second target's old content is kept under a hidden name, and a journal
  // beside them names the pair: a failure puts the old second file back (or removes the new one, where there
  // was none), and so does the next RecoverInterruptedPairs after a process killed midway (SIGKILL, a crash).
  // SIGINT, SIGTERM and SIGHUP wait until the pair is settled: a run they end leaves the old pair or the new
  // one, never a mixture. The error says which of the two failed; when it is `second`, nothing has changed
  // and `first` can still be committed alone (a failure to flush the folder once both are in place is the
  // first's). Another writer of the same pair at once is EBUSY.
  struct PairFailure {
    bool second = false;
    errors::Error error;
  };
  static std::expected<void, PairFailure> CommitPair(AtomicFileWriter& first, AtomicFileWriter& second,
                                                     bool replace = true);
  const std::filesystem::path& Path() const { return path_; }

 private:
  friend class AtomicFileBatch;
  AtomicFileWriter(std::filesystem::path path, std::filesystem::path temp, UniqueFd fd, Durability durability)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)), durability_(durability) {}
  void Discard();
  errors::Status Finish(bool replace);
  // Seal flushes (as the durability says) and closes the temporary file, and gives its inode number; a
  // sealed writer takes no more writes and still commits.
  errors::Result<ino_t> Seal();
  // Installed marks the temporary file as renamed into place: nothing is left to remove.
  void Installed();

  std::filesystem::path path_;
  std::filesystem::path temp_;
  UniqueFd fd_;  // empty once closed
  Durability durability_ = Durability::kSynced;
  bool data_synced_ = false;  // the content is on the disk
  bool folder_left_ = false;  // Commit leaves the folder's flush to the caller (a batch)
  // Where Commit puts the temporary name that holds the replaced file after a swap, left to the caller to
  // remove (a batch); null for a Commit that removes it itself or renames over it.
  std::filesystem::path* swapped_out_ = nullptr;
  bool committed_ = false;
  bool sealed_ = false;
  ino_t inode_ = 0;
  int slot_ = -1;  // where the signal handler finds the temporary file; -1 for nowhere
};

// AtomicFileBatch replaces many files, each as safely as WriteFileAtomic does, but pays for the flushes once:
// Add writes a file's content to its temporary file and starts its write-back; Commit waits until every
// temporary file is on the disk (the flushes from many threads, so that they share the file system's journal
// commits), puts each in place by a swap of names with the file it replaces (or a rename) and flushes each
// folder once; the replaced files are then removed on a thread of their own while the caller goes on (the next
// Commit and the batch's end wait for that). A process killed at any moment leaves each target with its old
// content or its whole new one; a temporary file it leaves behind (a replaced file not yet removed too) goes
// with the next RemoveStaleTempFiles of its folder. Each temporary file stays open (and locked against such a
// sweep) until Commit, so a batch holds at most kMaxFiles.
// Add may be called from several threads at once, and Commit while Adds run (a file added meanwhile waits for
// the next Commit); a caller that adds from several threads hands out no more than the room left.
class AtomicFileBatch {
 public:
  static constexpr std::size_t kMaxFiles = 256;
  AtomicFileBatch() = default;
  AtomicFileBatch(const AtomicFileBatch&) = delete;
  AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;
  ~AtomicFileBatch();

  // Add gives Create's and Write's errors, and then leaves nothing behind for this file.
  errors::Status Add(const std::filesystem::path& path, std::string_view data, mode_t mode);
  std::size_t size() const;
  bool Full() const { return size() >= kMaxFiles; }

  // Committed is what became of one file: its target as given to Add, and the sync or rename error of that
  // file ("rename <temp> <path>: ..."), or the error of flushing its folder (the file is then in place, but
  // may not survive a crash).
  struct Committed {
    std::filesystem::path path;
    errors::Status status;
  };
  // Commit puts every file added since the last Commit in place and gives what became of each, in the order
  // their Adds ended: from one thread the order of Add, from several a caller matches them by path. The batch
  // is then empty.
  std::vector<Committed> Commit();

  // WaitForRemovals returns once the files the last Commit replaced are gone (as far as they could be removed).
  void WaitForRemovals();

  // OnStep is called after each step that changes the disk (a temporary file written, synced, renamed, a
  // folder flushed), from several threads at once where the Adds come from several and during Commit: tests
  // stop the process there.
  void OnStep(std::function<void()> step) { on_step_ = std::move(step); }

 private:
  void Step() const {
    if (on_step_) {
      on_step_();
    }
  }
  void RemoveLater(std::vector<std::filesystem::path> old_files);
  mutable std::mutex mu_;
  std::vector<AtomicFileWriter> files_;  // under mu_
  std::jthread remover_;
  std::function<void()> on_step_;
};

}  // namespace quorvane::files
