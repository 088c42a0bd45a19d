// The file store of remembered tree heads and conflict records.
#include "internal/timestamp/head_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/cache/cache.h"
#include "internal/config/config.h"
#include "internal/crypto/sha256.h"
#include "internal/timestamp/text_util.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::timestamp {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// The longest suffix is ".conflict-YYYYMMDDTHHMMSSZ.json" (31 bytes); 200 leaves room under the usual limit
// of 255 bytes per name.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kHashedPrefixBytes = kMaxNameBytes - 1 - 2 * crypto::kSha256Size;

bool MapsToUnderscore(char c) {
  auto u = static_cast<unsigned char>(c);
  switch (c) {
    case ':': case '%': case '/': case '\\':                        // the store's own rule
    case '<': case '>': case '"': case '|': case '?': case '*':     // refused by Windows
      return true;
    default:
      return u < 0x20 || u == 0x7f;
  }
}

// Stamp is the UTC second as YYYYMMDDTHHMMSSZ.
std::string Stamp(const text::Time& t) {
  auto c = t.UTC().Civil();
  return text::Sprintf("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

std::string HeadFileName(std::string_view log_id) {
  std::string name(log_id);
  for (char& c : name) {
    if (MapsToUnderscore(c)) {
      c = '_';
    }
  }
  if (name.size() <= kMaxNameBytes) {
    return name;
  }
  // Distinct long ids stay distinct through the hash of the whole id.
  auto digest = crypto::Sha256(log_id);
  std::string out(internal::CutAtCharacter(name, kHashedPrefixBytes));
  out += '-';
  out += digest ? crypto::HexLower(*digest) : std::string();
  return out;
}

fs::path FileHeadStore::HeadPath(std::string_view log_id) const { return dir_ / (HeadFileName(log_id) + ".json"); }

errors::Result<std::optional<TreeHead>> FileHeadStore::Load(std::string_view log_id) {
  auto bytes = files::ReadFile(HeadPath(log_id));
  if (!bytes) {
    if (errors::IsNotExist(bytes.error())) {
      return std::nullopt;
    }
    return errors::Fail(std::move(bytes.error()));
  }
  auto head = ParseTreeHead(*bytes);
  if (!head) {
    return errors::Fail(errors::Wrapf(std::move(head.error()), "stored tree head for %s is unreadable", log_id));
  }
  if (head->log_id != log_id) {
    return errors::Failf("stored tree head for %s names log %q", log_id, head->log_id);
  }
  return std::optional<TreeHead>(std::move(*head));
}

errors::Status FileHeadStore::Save(std::string_view log_id, const TreeHead& head) {
  if (auto made = files::MkdirAll(dir_, kDirMode); !made) {
    return made;
  }
  return files::WriteFileAtomic(HeadPath(log_id), json::WriteIndented(json::Encode(head)), kFileMode);
}

errors::Status FileHeadStore::Forget(std::string_view log_id) {
  const fs::path path = HeadPath(log_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(errors::PathError("remove", path.native(), errno));
  }
  return {};
}

errors::Status FileHeadStore::Conflict(std::string_view log_id, const TreeHead& previous, const TreeHead& current) {
  const text::Time now = text::Time::Now();
  return WriteRecord(dir_ / (HeadFileName(log_id) + ".conflict-" + Stamp(now) + ".json"), previous, current, now);
}

errors::Status FileHeadStore::RecordFork(std::string_view log_id, const TreeHead& previous, const TreeHead& current) {
  return WriteRecord(ForkPath(log_id), previous, current, text::Time::Now());
}

bool FileHeadStore::Forked(std::string_view log_id) { return files::EntryExists(ForkPath(log_id)); }

std::string FileHeadStore::Where(std::string_view log_id, Record record) const {
  const fs::path path = record == Record::kFork ? ForkPath(log_id) : HeadPath(log_id);
  // A reply may reach a web page: the home's own path (the user's name in it) stays out of it.
  const fs::path inside = path.lexically_normal().lexically_relative(config::QuorvaneDir().lexically_normal());
  if (!inside.empty() && *inside.begin() != ".." && !inside.is_absolute()) {
    return inside.native() + " in the home";
  }
  return path.native();
}

// A ".fork" name never ends in ".json", so no log's head or conflict file can take it.
fs::path FileHeadStore::ForkPath(std::string_view log_id) const { return dir_ / (HeadFileName(log_id) + ".fork"); }

errors::Status FileHeadStore::WriteRecord(const fs::path& path, const TreeHead& previous, const TreeHead& current,
                                          const text::Time& now) const {
  if (auto made = files::MkdirAll(dir_, kDirMode); !made) {
    return made;
  }
  const ConflictRecord record{current, now.UTC().FormatRFC3339(), previous};
  // Through a temporary file too, so a reader never meets half a record.
  return files::WriteFileAtomic(path, json::WriteIndented(json::Encode(record)), kFileMode);
}

fs::path DefaultHeadStoreDir() { return cache::Dir() / "tsa-log"; }

}  // namespace quorvane::timestamp
