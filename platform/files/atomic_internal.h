// What the whole-file writers share inside platform/files: names of temporary files, the directory flush,
// the exclusive move, and the gate that keeps terminating signals from ending a pair commit midway.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::files::internal {

// RandomNumber gives a number for a new temporary name: it only has to be new (O_EXCL checks that).
std::uint32_t RandomNumber();

// TempNamePrefix is "." + name + ".", the name cut (never inside a UTF-8 sequence) to leave room for the
// longest number and ".tmp" within the longest file name, so that every hidden file of one name starts alike.
std::string TempNamePrefix(std::string_view name);

// SyncDir makes the renames in `dir` durable; file systems that cannot flush a directory are left be.
errors::Status SyncDir(const std::filesystem::path& dir);

// MoveInNew renames `temp` to `path` unless `path` exists (errno EEXIST then).
bool MoveInNew(const std::filesystem::path& temp, const std::filesystem::path& path);

// ReplaceUnflushed renames `temp`, whose content is not yet on the disk, over the regular file `path`. A
// plain rename over a file makes some file systems (ext4) write the whole new file out at once, inside the
// call, which for a large output costs seconds; swapping the two names is as atomic for readers, leaves the
// write-back to the system, and the old file, now under the temporary name, is removed after it (or by the
// next sweep, when that fails). Where the target is no regular file, or the swap is not supported, it is a
// plain rename.
bool ReplaceUnflushed(const std::filesystem::path& temp, const std::filesystem::path& path);

// Held tells whether another open file description holds the lock every writer keeps on its file.
bool Held(int fd);

// EnterPairCommit marks a pair commit in progress, during which WaitForPairCommits holds the signal
// handler back; false when the process is already being ended by a signal (the commit must not start).
// LeavePairCommit ends the mark.
bool EnterPairCommit();
void LeavePairCommit();
// WaitForPairCommits, for the signal handler (async-signal-safe), waits until no pair commit is in
// progress and keeps any from starting.
void WaitForPairCommits();

}  // namespace quorvane::files::internal
