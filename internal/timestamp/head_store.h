// Where the last accepted tree head of each transparency log is remembered, with evidence of disagreement.
//
// FileHeadStore keeps one file per log in its directory (tsa-log in the cache directory by default): the head
// as "<name>.json", each rejected pair of heads as "<name>.conflict-<YYYYMMDDTHHMMSSZ>.json", and the pair
// that proved the log rewrote its history as "<name>.fork", where <name> is the log id with ":", "%", "/" and
// "\" written "_". Files are replaced whole by rename, so another process never reads half a head. The
// system never removes a fork record, nor a head its log's key no longer verifies: the user does, once the
// log is trusted again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/errors/errors.h"
#include "internal/timestamp/log_records.h"
#include "platform/json/binding.h"
#include "platform/text/time.h"

namespace quorvane::timestamp {

class HeadStore {
 public:
  virtual ~HeadStore() = default;
  // Conflict keeps a record of two heads of one log that an audit did not accept together.
  virtual errors::Status Conflict(std::string_view log_id, const TreeHead& previous, const TreeHead& current) = 0;
  // Forget drops the remembered head; none remembered is no error.
  virtual errors::Status Forget(std::string_view log_id) = 0;
  // Load gives the remembered head, or none.
  virtual errors::Result<std::optional<TreeHead>> Load(std::string_view log_id) = 0;
  virtual errors::Status Save(std::string_view log_id, const TreeHead& head) = 0;
  // RecordFork keeps the two heads that proved the log rewrote its history, until the user removes them.
  virtual errors::Status RecordFork(std::string_view log_id, const TreeHead& previous, const TreeHead& current) = 0;
  // Forked tells whether such a record is kept: a log with one is believed no more.
  virtual bool Forked(std::string_view log_id) = 0;

  enum class Record { kHead, kFork };
  // Where names, for people, the place of the log's head or fork record (a file's path; relative to the home
  // for a record inside it, so that a reply never shows where the home is).
  virtual std::string Where(std::string_view log_id, Record record) const = 0;
};

// ConflictRecord is the content of a conflict file.
struct ConflictRecord {
  TreeHead current;
  std::string detected_at;  // UTC, whole seconds, "Z"
  TreeHead previous;

  static constexpr auto JsonFields() {
    using C = ConflictRecord;
    return std::tuple{json::Field("current", &C::current), json::Field("detectedAt", &C::detected_at),
                      json::Field("previous", &C::previous)};
  }
};

// HeadFileName is the file-name form of a log id. Besides ":", "%", "/" and "\", control characters and the
// characters Windows refuses in names (<>"|?*) become "_" too, and a name longer than 200 bytes keeps its
// first part (cut at a character boundary) followed by "-" and the SHA-256 of the whole log id, so every log
// id gives one plain file name inside the store. An ordinary DID only has its ":" and "%" replaced.
std::string HeadFileName(std::string_view log_id);

class FileHeadStore final : public HeadStore {
 public:
  explicit FileHeadStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Load: an absent file is none; a file that is not a head gives "stored tree head for %s is unreadable:
  // <cause>", a head of another log "stored tree head for %s names log %q".
  errors::Result<std::optional<TreeHead>> Load(std::string_view log_id) override;
  // Save creates the directory (0700) and replaces the head file (0600) through a temporary file.
  errors::Status Save(std::string_view log_id, const TreeHead& head) override;
  errors::Status Forget(std::string_view log_id) override;
  // Conflict writes the record stamped with the current second (0600); two records of one log within the
  // same second share the name and the later one stays.
  errors::Status Conflict(std::string_view log_id, const TreeHead& previous, const TreeHead& current) override;
  // RecordFork writes a conflict record (the format above) as "<name>.fork" (0600), replacing an older one.
  errors::Status RecordFork(std::string_view log_id, const TreeHead& previous, const TreeHead& current) override;
  bool Forked(std::string_view log_id) override;
  // Where is the record's path relative to the home followed by " in the home" when the store is inside it
  // ("cache/tsa-log/<name>.fork in the home"), else the whole path.
  std::string Where(std::string_view log_id, Record record) const override;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path HeadPath(std::string_view log_id) const;
  std::filesystem::path ForkPath(std::string_view log_id) const;

 private:
  errors::Status WriteRecord(const std::filesystem::path& path, const TreeHead& previous, const TreeHead& current,
                             const text::Time& now) const;

  std::filesystem::path dir_;
};

// DefaultHeadStoreDir is tsa-log in the cache directory.
std::filesystem::path DefaultHeadStoreDir();

}  // namespace quorvane::timestamp
