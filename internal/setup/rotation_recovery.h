// The recovery of staged changes whose writers ended midway (StagedRotation): each one found is finished
// when its journal was written, else cleared, and what became of it is said. Every writer of keys, did.json,
// its sidecars or config.json runs it first (FinishRotations and its kin), and so does quorvane-check; a
// reader of a profile's keys runs it when it finds them being replaced (settled_keys.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/lock.h"
#include "internal/setup/staged_rotation.h"
#include "platform/errors/errors.h"

namespace quorvane::setup {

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
