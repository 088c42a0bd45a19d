// How quorvane-sign-dir puts its sidecars in place: in batches that share their flushes
// (files::AtomicFileBatch), with what a killed run left behind removed first.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "cmd/quorvane-sign-dir/collect.h"
#include "platform/files/atomic_file.h"

namespace quorvane::signdir {

// kKillAfterVariable names a count of batch steps after which the process is killed as kill -9 would: tests
// stop a run there to see what it leaves.
inline constexpr std::string_view kKillAfterVariable = "QUORVANE_TEST_SIGN_DIR_KILL_AFTER";

// SweepLeftovers removes the temporary sidecars that a killed run left beside `files` (relative to `dir`), one
// pass per folder.
void SweepLeftovers(const std::filesystem::path& dir, const PathList& files);

// KillHook arms kKillAfterVariable on `batch` when the environment sets it.
void KillHook(files::AtomicFileBatch& batch);

}  // namespace quorvane::signdir
