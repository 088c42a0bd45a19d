// The snapshot cache: the last good answer of a network lookup, kept on disk so that a later lookup can fall
// back on it when the network fails.
//
// Each kind ("did", "trustregistry") has its directory cache/<kind>/ in the home directory. A snapshot is the
// file SafeKey(key) + "." + stamp + suffix, the stamp being the UTC time of storing (20260314T101500Z) and the
// suffix ".did.json" for "did", ".tr.json" for every other kind. Only the newest snapshot of a key is kept.
//
// No locks: a snapshot comes into being by rename, so a reader never sees half a file; a Get that picks a
// snapshot a concurrent Put has just pruned fails like a missing one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/text/time.h"

namespace quorvane::cache {

inline constexpr std::string_view kKindDID = "did";
inline constexpr std::string_view kKindTrustRegistry = "trustregistry";

inline constexpr std::string_view kMaxAgeEnv = "QUORVANE_CACHE_MAX_AGE";
inline constexpr std::chrono::hours kDefaultMaxAge{72};

// The one failure of Get, whatever went wrong.
inline constexpr std::string_view kNoCachedCopy = "no cached copy within the permitted age";

// Entry is a snapshot handed out by Get.
struct Entry {
  std::filesystem::path path;  // empty: no entry
  text::Time fetched_at;       // the stamp of the file name, UTC
  std::chrono::nanoseconds age{0};  // time since fetched_at when it was read

  // AgeString: "" for no entry, "less than a minute old" (also for a negative age), "%d minutes old",
  // "%.0f hours old" under 48 hours, else "%.0f days old" (halves rounded to even).
  std::string AgeString() const;
};

struct Snapshot {
  std::string bytes;
  Entry entry;
};

// Dir is the cache directory, cache in the home directory.
std::filesystem::path Dir();

// MaxAge is QUORVANE_CACHE_MAX_AGE read as a duration text (72h, 90m, 1h30m, 0), trimmed of white space;
// unset, empty or unparsable gives 72 hours. Zero or less turns every read off.
std::chrono::nanoseconds MaxAge();

// SafeKey is the file-name form of a key: trimmed, runs of characters other than A-Z a-z 0-9 . _ - made one
// "-", "-" and "." trimmed from both ends, cut to 150 bytes; "unnamed" when nothing is left.
std::string SafeKey(std::string_view key);

// Put stores `bytes` as the newest snapshot of `key` and deletes the older ones. When the newest snapshot
// holds the same bytes, it is renamed to the new stamp instead of written again. A new snapshot is not
// flushed to disk: it is a fallback, which a crash may lose (the previous one is pruned only after the new
// one is in place). Its error is the file-system failure; callers ignore it, since a failed store must
// never fail a lookup.
errors::Status Put(std::string_view kind, std::string_view key, std::string_view bytes);

// Get gives the newest snapshot of `key` while it is no older than `max_age`; older snapshots are never
// tried. Every failure is kNoCachedCopy.
errors::Result<Snapshot> Get(std::string_view kind, std::string_view key, std::chrono::nanoseconds max_age);

// The same against an explicit cache directory and clock, for tests and callers that hold their own.
errors::Status PutAt(const std::filesystem::path& dir, std::string_view kind, std::string_view key,
                     std::string_view bytes, const text::Time& now);
errors::Result<Snapshot> GetAt(const std::filesystem::path& dir, std::string_view kind, std::string_view key,
                               std::chrono::nanoseconds max_age, const text::Time& now);

}  // namespace quorvane::cache
