// The .vrfy.log history: every sidecar that was replaced, so that signatures made with retired keys stay
// explainable. The file is the sidecar's path with ".log" added and holds one JSON array of entries, oldest
// first. It is append-only: entries are never changed or removed, which is what lets a pull tell a history
// that merely grew (IsPrefix) from one that was rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/binding.h"

namespace quorvane::vrfylog {

inline constexpr std::string_view kLogEntryVersion = "1.0";

// The reasons a sidecar is archived.
inline constexpr std::string_view kReasonScheduledRotation = "scheduled-rotation";
inline constexpr std::string_view kReasonKeyCompromise = "key-compromise";
inline constexpr std::string_view kReasonKeyLossRecovery = "key-loss-recovery";
inline constexpr std::string_view kReasonPolicyChange = "policy-change";
inline constexpr std::string_view kReasonInitialSetup = "initial-setup";
// Every reason, in the order messages list them.
inline constexpr std::array<std::string_view, 5> kReasons = {kReasonScheduledRotation, kReasonKeyCompromise,
                                                             kReasonKeyLossRecovery, kReasonPolicyChange,
                                                             kReasonInitialSetup};

// ValidReason tells whether `reason` is one of kReasons, byte for byte.
bool ValidReason(std::string_view reason);
// JoinReasons gives kReasons in order with `separator` between them.
std::string JoinReasons(std::string_view separator);

inline constexpr std::string_view kCorruptedMessage =
    "CRITICAL: .vrfy.log is corrupted (not a valid JSON array). Do not overwrite it \u2014 restore from backup "
    "or from the hosting service before continuing";

// RawJson is a JSON value kept as its text, not read into any record.
struct RawJson {
  std::string text;

  json::Value ToJson() const;  // null when the text does not parse
  static errors::Result<RawJson> FromJson(const json::Value& v);
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// One archived sidecar.
struct Entry {
  std::string log_entry_version;
  std::int64_t entry_index = 0;  // position in the array, from 0
  std::string archived_at;       // UTC RFC 3339, whole seconds
  std::string rotation_reason;
  RawJson vrfy;  // the replaced sidecar, comment lines removed

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("logEntryVersion", &Entry::log_entry_version),
                      json::Field("entryIndex", &Entry::entry_index),
                      json::Field("archivedAt", &Entry::archived_at),
                      json::Field("rotationReason", &Entry::rotation_reason),
                      json::Field("vrfy", &Entry::vrfy)};
  }
};

// LogPath is the history beside a sidecar: its path with ".log" added.
std::filesystem::path LogPath(const std::filesystem::path& sidecar);

// Load reads a history. A file holding null gives no entries. Failures: "failed to read .vrfy.log" (a
// missing file too) and kCorruptedMessage when the content is not an array of entries; a caller that gets
// the second must leave the file as it is.
errors::Result<std::vector<Entry>> Load(const std::filesystem::path& path);

// ParseBytes is Load on text already read.
errors::Result<std::vector<Entry>> ParseBytes(std::string_view bytes);

// EntryEqual: the same version, index, archive time and reason, and sidecars that are equal as JSON values
// (member order and layout aside, numbers by their value). A sidecar text that does not parse is equal to
// nothing.
bool EntryEqual(const Entry& a, const Entry& b);

// IsPrefix tells whether `b` begins with exactly the entries of `a`.
bool IsPrefix(const std::vector<Entry>& a, const std::vector<Entry>& b);

// Archive appends the sidecar at `sidecar` to its history (LogPath) before the caller replaces it: a new
// entry with the next index (the number of entries already there), the time now in UTC and `reason`, and the
// sidecar without its comment lines and compacted, embedded as a JSON value. The entries already in the
// history keep their values, members the reader does not know included. The file is replaced whole through
// WriteFileAtomic (mode 0644), indented by two blanks with "<", ">" and "&" escaped and a closing line feed.
// No sidecar: no entry, and the history is neither made nor touched. Every failure leaves the history and
// the sidecar as they were:
//   "invalid rotation reason '<reason>' (valid: [scheduled-rotation key-compromise ...])", nothing read;
//   "failed to read current .vrfy", "current .vrfy is not a valid manifest — refusing to archive it",
//   "failed to compact .vrfy JSON", each with the cause;
//   Load's failures unchanged (a history that cannot be read or is corrupted is never replaced);
//   "failed to write .vrfy.log temp file" and "failed to replace .vrfy.log", each with the cause.
//
// With `write_to` the history is still read from LogPath(sidecar) but the grown one is written to
// `write_to` instead (a staged copy that replaces the history later); the history itself is not touched.
errors::Result<std::optional<Entry>> Archive(const std::filesystem::path& sidecar, std::string_view reason,
                                             const std::filesystem::path& write_to = {});

// GrownSize is the size in bytes the history would have after Archive(sidecar, reason), found without
// writing anything; none without a sidecar. Its failures are Archive's.
errors::Result<std::optional<std::size_t>> GrownSize(const std::filesystem::path& sidecar, std::string_view reason);

}  // namespace quorvane::vrfylog
