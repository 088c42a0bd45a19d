// Storing, listing, pruning and reading snapshot files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/cache/cache.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/text/format.h"

namespace quorvane::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStampSize = 16;  // 20260314T101500Z
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string_view SuffixFor(std::string_view kind) { return kind == kKindDID ? ".did.json" : ".tr.json"; }

fs::path DirFor(const fs::path& root, std::string_view kind) { return root / std::string(kind); }

std::string Stamp(const text::Time& t) {
  text::CivilTime c = t.UTC().Civil();
  return text::Sprintf("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool AllDigits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<text::Time> ParseStamp(std::string_view s) {
  if (s.size() != kStampSize || s[8] != 'T' || s[15] != 'Z' || !AllDigits(s.substr(0, 8)) ||
      !AllDigits(s.substr(9, 6))) {
    return std::nullopt;
  }
  // The RFC 3339 reader checks the ranges (month 13, 30 February, hour 24).
  std::string rfc = text::Sprintf("%s-%s-%sT%s:%s:%sZ", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2),
                                  s.substr(9, 2), s.substr(11, 2), s.substr(13, 2));
  auto t = text::ParseRFC3339(rfc);
  if (!t) {
    return std::nullopt;
  }
  return *t;
}

// TimestampOf reads the stamp of a snapshot name. Requiring the whole middle to be a stamp is what keeps the
// key "a" from taking the snapshots of the key "a.b".
std::optional<text::Time> TimestampOf(std::string_view name, std::string_view safe_key, std::string_view suffix) {
  if (name.size() < safe_key.size() + 1 + suffix.size() || !name.starts_with(safe_key) ||
      name[safe_key.size()] != '.' || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(safe_key.size() + 1, name.size() - safe_key.size() - 1 - suffix.size());
  return ParseStamp(middle);
}

struct Found {
  fs::path path;
  text::Time stamp;
};

// Snapshots gives the key's snapshots, newest first; a directory that cannot be listed holds none.
std::vector<Found> Snapshots(const fs::path& root, std::string_view kind, std::string_view key) {
  std::vector<Found> out;
  std::string safe = SafeKey(key);
  std::string_view suffix = SuffixFor(kind);
  std::error_code ec;
  for (fs::directory_iterator it(DirFor(root, kind), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (auto stamp = TimestampOf(name, safe, suffix)) {
      out.push_back({it->path(), *stamp});
    }
  }
  std::ranges::sort(out, [](const Found& a, const Found& b) { return a.stamp > b.stamp; });
  return out;
}

void Prune(const fs::path& root, std::string_view kind, std::string_view key) {
  auto found = Snapshots(root, kind, key);
  for (std::size_t i = 1; i < found.size(); ++i) {
    std::error_code ec;
    fs::remove(found[i].path, ec);  // a file that will not go only costs space
  }
}

// HoldsExactly tells whether the file at `path` holds `bytes`, reading no more than that.
bool HoldsExactly(const fs::path& path, std::string_view bytes) {
  auto held = files::ReadFile(path, bytes.size());
  return held && *held == bytes;
}

// Refresh gives the newest snapshot of the key the name `target` when it holds `bytes` already: the same
// answer as last time costs a rename, not a new file. False when there is none, it differs, or another
// store moved it first.
bool Refresh(const fs::path& root, std::string_view kind, std::string_view key, std::string_view bytes,
             const fs::path& target) {
  auto found = Snapshots(root, kind, key);
  if (found.empty() || !HoldsExactly(found.front().path, bytes)) {
    return false;
  }
  return found.front().path == target || ::rename(found.front().path.c_str(), target.c_str()) == 0;
}

}  // namespace

errors::Status PutAt(const fs::path& root, std::string_view kind, std::string_view key, std::string_view bytes,
                     const text::Time& now) {
  fs::path dir = DirFor(root, kind);
  if (auto made = files::MkdirAll(dir, kDirMode); !made) {
    return made;
  }
  fs::path target = dir / (SafeKey(key) + "." + Stamp(now) + std::string(SuffixFor(kind)));
  if (!Refresh(root, kind, key, bytes, target)) {
    // A snapshot is a fallback that a crash may lose: it is written whole and renamed into place, but nobody
    // waits for the disk (a verification would, on every DID it resolves).
    auto writer = files::AtomicFileWriter::Create(target, kFileMode, files::AtomicFileWriter::Durability::kVolatile);
    if (!writer) {
      return std::unexpected(std::move(writer.error()));
    }
    if (auto written = writer->Write(bytes); !written) {
      return written;
    }
    if (auto committed = writer->Commit(); !committed) {
      return committed;
    }
  }
  Prune(root, kind, key);
  return {};
}

errors::Result<Snapshot> GetAt(const fs::path& root, std::string_view kind, std::string_view key,
                               std::chrono::nanoseconds max_age, const text::Time& now) {
  auto none = [] { return errors::Fail(std::string(kNoCachedCopy)); };
  if (max_age <= std::chrono::nanoseconds::zero()) {
    return none();
  }
  auto found = Snapshots(root, kind, key);
  if (found.empty()) {
    return none();
  }
  const Found& newest = found.front();
  std::chrono::nanoseconds age = now.Sub(newest.stamp);  // negative for a stamp in the future, which passes
  if (age > max_age) {
    return none();
  }
  auto bytes = files::ReadFile(newest.path);
  if (!bytes) {
    return none();
  }
  return Snapshot{.bytes = std::move(*bytes), .entry = Entry{.path = newest.path, .fetched_at = newest.stamp,
                                                             .age = age}};
}

errors::Status Put(std::string_view kind, std::string_view key, std::string_view bytes) {
  return PutAt(Dir(), kind, key, bytes, text::Time::Now());
}

errors::Result<Snapshot> Get(std::string_view kind, std::string_view key, std::chrono::nanoseconds max_age) {
  return GetAt(Dir(), kind, key, max_age, text::Time::Now());
}

}  // namespace quorvane::cache
