// The inter-process lock on config.json: the file ".quorvane.lock" in the home directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::config {

inline constexpr std::string_view kLockFileName = ".quorvane.lock";
// A lock file last modified longer ago than this was left by a crashed process and may be taken over.
inline constexpr std::chrono::seconds kStaleLockAge{120};
inline constexpr std::chrono::milliseconds kLockPollInterval{100};

// WithLock runs `op` while holding the lock file in `dir`, waiting up to `timeout` for another holder
// (a zero time-out makes one attempt), and gives op's result. The lock is removed on every way out of op,
// also when it throws. Lock failures: "failed to take config lock" with the cause, or "config.json is
// locked by another Quorvane process (<lock path>); try again shortly". Not re-entrant.
errors::Status WithLock(const std::filesystem::path& dir, std::chrono::milliseconds timeout,
                        std::function<errors::Status()> op);

}  // namespace quorvane::config
