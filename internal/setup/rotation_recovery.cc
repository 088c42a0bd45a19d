#include "internal/setup/rotation_recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/setup/rotation_journal.h"
#include "platform/files/entry_kind.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/json/reader.h"

namespace quorvane::setup {

namespace fs = std::filesystem;

namespace {

using files::EntryKind;
using journal::Apply;
using journal::Finish;
using journal::JournalKind;
using journal::kDoneName;
using journal::kMarkedKinds;
using journal::kNewPrefix;
using journal::kSideFolderPrefix;
using journal::RemoveSideFolders;
using journal::StagedPath;
using journal::TargetState;

StagedRotation::Kind KindOfJournal(std::string_view text) {
  for (const StagedRotation::Kind kind : kMarkedKinds) {
    if (text == JournalKind(kind)) {
      return kind;
    }
  }
  return StagedRotation::Kind::kRotation;
}

// MarkedKind is the kind a staging folder's mark names; a key rotation has none.
StagedRotation::Kind MarkedKind(const fs::path& folder) {
  for (const StagedRotation::Kind kind : kMarkedKinds) {
    if (files::EntryExists(folder / JournalKind(kind))) {
      return kind;
    }
  }
  return StagedRotation::Kind::kRotation;
}

// A staged name is one plain entry of the staging folder; a target a path below the home directory.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}
bool BelowHome(std::string_view target) {
  const fs::path p(target);
  if (target.empty() || p.is_absolute()) {
    return false;
  }
  return std::ranges::none_of(p, [](const fs::path& part) { return part == ".." || part == "."; });
}

bool SideFolder(std::string_view folder) {
  return folder.empty() ||
         (BelowHome(folder) && fs::path(folder).filename().native().starts_with(kSideFolderPrefix));
}

errors::Status CheckJournal(const StagedRotation::Journal& j) {
  bool ok = j.archive.empty() || (PlainName(j.archive) && BelowHome(j.archive_key_folder) && !j.archive_stamp.empty());
  for (const JournalMove& m : j.moves) {
    ok = ok && PlainName(m.staged) && BelowHome(m.target) && SideFolder(m.folder);
  }
  if (!ok) {
    return errors::Fail("the rotation's journal names a path outside the home directory");
  }
  return {};
}

// ChangedTarget gives the first target of a move still to be made that is no longer what the journal
// recorded (none: every pending move may be made).
std::optional<std::string> ChangedTarget(const fs::path& home, const fs::path& folder,
                                         const StagedRotation::Journal& j) {
  for (const JournalMove& m : j.moves) {
    if (m.before.empty() || !files::EntryExists(StagedPath(home, folder, m))) {
      continue;
    }
    auto now = TargetState(home / m.target);
    if (!now || *now != m.before) {
      return m.target;
    }
  }
  return std::nullopt;
}

// MovesMade counts the journal's moves already made (their staged files gone).
int MovesMade(const fs::path& home, const fs::path& folder, const StagedRotation::Journal& j) {
  return static_cast<int>(
      std::ranges::count_if(j.moves, [&](const JournalMove& m) { return !files::EntryExists(StagedPath(home, folder, m)); }));
}

// Recover finishes or clears one staging folder of `profile`; none when the folder is gone by the time it
// looks: a rotation that ended meanwhile, finished or cleared by its own process.
std::optional<Recovery> Recover(const fs::path& home, std::string profile, const fs::path& folder) {
  Recovery r{.profile = std::move(profile)};
  const auto failed = [&r](errors::Error error) {
    r.outcome = Recovery::Outcome::kFailed;
    r.error = std::move(error);
    return r;
  };
  files::UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock && errno == ENOENT) {
    return std::nullopt;
  }
  if (!lock) {
    return failed(errors::PathError("open", folder.native(), errno));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      r.kind = MarkedKind(folder);
      r.outcome = Recovery::Outcome::kUnderWay;
      return r;
    }
    return failed(errors::PathError("lock", folder.native(), errno));
  }
  std::error_code ec;
  if (folder.filename() == kDoneName) {
    r.kind = MarkedKind(folder);
    fs::remove_all(folder, ec);
    if (ec) {
      return failed(errors::PathError("remove", folder.native(), ec.value()));
    }
    r.outcome = Recovery::Outcome::kFinished;
    return r;
  }
  if (!files::EntryExists(folder)) {  // finished and removed between the open and the lock
    return std::nullopt;
  }
  auto bytes = files::ReadFile(folder / kRotationJournalName);
  if (!bytes && !errors::IsNotExist(bytes.error())) {
    return failed(std::move(bytes.error()));
  }
  if (!bytes) {
    r.kind = MarkedKind(folder);
    fs::remove_all(folder, ec);
    if (r.kind != StagedRotation::Kind::kRotation) {
      ::rmdir(folder.parent_path().c_str());  // a key folder made for it, when nothing else is in it
    }
    if (ec) {
      return failed(errors::PathError("remove", folder.native(), ec.value()));
    }
    r.outcome = Recovery::Outcome::kCleared;
    return r;
  }
  // A journal that cannot be read as one, or that is not this profile's (a folder copied from elsewhere),
  // can never be finished: the folder goes, so that it keeps no rotation waiting.
  const auto unusable = [&](errors::Error error) {
    fs::remove_all(folder, ec);
    r.cleared = !ec && !files::EntryExists(folder);
    return failed(std::move(error));
  };
  StagedRotation::Journal journal;
  auto parsed = json::Parse(*bytes);
  if (!parsed) {
    return unusable(errors::Wrapf(std::move(parsed.error()), "%s", folder / kRotationJournalName));
  }
  if (auto decoded = json::DecodeInto(*parsed, journal); !decoded) {
    return unusable(errors::Wrapf(std::move(decoded.error()), "%s", folder / kRotationJournalName));
  }
  if (auto checked = CheckJournal(journal); !checked) {
    return unusable(std::move(checked.error()));
  }
  r.kind = KindOfJournal(journal.kind);
  if (journal.profile != r.profile) {
    return unusable(errors::Newf("%s is the journal of profile '%s', not of the folder it is in",
                                  folder / kRotationJournalName, journal.profile));
  }
  if (auto changed = ChangedTarget(home, folder, journal)) {
    // Another command wrote the file since: what was staged is older than what is there, so the rotation
    // goes instead of being finished.
    const int made = MovesMade(home, folder, journal);
    RemoveSideFolders(home, journal);
    fs::remove_all(folder, ec);
    if (ec) {
      return failed(errors::PathError("remove", folder.native(), ec.value()));
    }
    r.outcome = Recovery::Outcome::kStale;
    r.changed = *changed;
    r.moves_made = made;
    return r;
  }
  const std::function<void()> nothing = [] {};
  auto placed = Apply(home, folder, journal, nothing);
  if (!placed) {
    // Trying again would fail the same way and keep every later rotation waiting: what was staged goes,
    // and the user is told what was left midway.
    r.moves_made = MovesMade(home, folder, journal);
    r.moves = static_cast<int>(journal.moves.size());
    RemoveSideFolders(home, journal);
    fs::remove_all(folder, ec);
    r.cleared = !ec && !files::EntryExists(folder);
    return failed(std::move(placed.error()));
  }
  RemoveSideFolders(home, journal);
  if (auto finished = Finish(folder, nothing); !finished) {
    return failed(std::move(finished.error()));
  }
  r.outcome = Recovery::Outcome::kFinished;
  r.archive = *placed;
  return r;
}

}  // namespace

namespace {

// FindRotations lists every staging folder under home/keys with its profile, in profile order. An entry of
// a staging folder's name that is no folder (a pipe, a file, a link) was made by no writer: it is listed
// too, with what it is, and never opened.
struct FoundRotation {
  std::string profile;
  fs::path folder;
  std::string not_a_folder;  // what the entry is instead; empty: a folder
  auto operator<=>(const FoundRotation&) const = default;
};
std::vector<FoundRotation> FindRotations(const fs::path& home) {
  std::vector<FoundRotation> found;
  std::error_code ec;
  for (const auto& profile : fs::directory_iterator(config::KeysDir(home), ec)) {
    std::error_code inner;
    if (!profile.is_directory(inner)) {
      continue;
    }
    for (const auto& entry : fs::directory_iterator(profile.path(), inner)) {
      const std::string name = entry.path().filename().native();
      if (name == kRotationDirName || name == kDoneName || name.starts_with(kNewPrefix)) {
        struct stat st {};
        std::string kind;
        if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
          kind = std::string(EntryKind(st.st_mode));
        }
        found.push_back({profile.path().filename().native(), entry.path(), std::move(kind)});
      }
    }
  }
  std::ranges::sort(found);
  return found;
}

// NotAFolder is the recovery of an entry that FindRotations found to be no folder: left alone, blocking
// nobody but a rotation of its own profile, which cannot make its staging folder while it is there.
Recovery NotAFolder(const FoundRotation& f) {
  return Recovery{.profile = f.profile, .outcome = Recovery::Outcome::kNotAFolder, .changed = f.not_a_folder,
                  .path = f.folder};
}

// RemoveStraySideFolders removes the second staging folders (in the home and the individuals' folders) whose
// profile has no staging folder left: what a rotation dropped or finished before it could remove them.
void RemoveStraySideFolders(const fs::path& home) {
  std::vector<fs::path> dirs = {home};
  std::error_code ec;
  for (const char* parent : {"user", "public"}) {
    for (const auto& entry : fs::directory_iterator(home / parent, ec)) {
      dirs.push_back(entry.path());
    }
  }
  for (const fs::path& dir : dirs) {
    std::error_code inner;
    for (const auto& entry : fs::directory_iterator(dir, inner)) {
      const std::string name = entry.path().filename().native();
      if (!name.starts_with(kSideFolderPrefix)) {
        continue;
      }
      const std::string profile = name.substr(kSideFolderPrefix.size());
      if (!config::IsFolderName(profile) || files::EntryExists(config::KeyFolder(home, profile) / kRotationDirName)) {
        continue;
      }
      std::error_code gone;
      fs::remove_all(entry.path(), gone);
    }
  }
}

}  // namespace

std::vector<Recovery> RecoverRotations(const fs::path& home, config::SetupTicket* seen,
                                       std::chrono::milliseconds wait) {
  const auto found = FindRotations(home);
  std::vector<Recovery> out;
  if (std::ranges::all_of(found, [](const FoundRotation& f) { return !f.not_a_folder.empty(); })) {
    for (const FoundRotation& f : found) {
      out.push_back(NotAFolder(f));
    }
    return out;
  }
  auto held = seen != nullptr ? config::SetupLock::Take(home, *seen, wait) : config::SetupLock::Take(home, wait);
  for (const auto& f : found) {
    const auto& [profile, folder, not_a_folder] = f;
    if (!not_a_folder.empty()) {
      out.push_back(NotAFolder(f));
      continue;
    }
    if (!held) {
      // Said as what is staged there (an addition, a pull, a grant), not as a rotation whatever it is.
      out.push_back({.profile = profile,
                     .kind = MarkedKind(folder),
                     .outcome = Recovery::Outcome::kUnderWay,
                     .error = held.error()});
      continue;
    }
    if (auto r = Recover(home, profile, folder)) {
      out.push_back(*std::move(r));
    }
  }
  if (held) {
    RemoveStraySideFolders(home);
  }
  if (held && seen != nullptr) {
    *seen = held->Ticket();
  }
  return out;
}

std::vector<Recovery> RecoverRotationsHeld(const fs::path& home) {
  std::vector<Recovery> out;
  for (const auto& f : FindRotations(home)) {
    if (!f.not_a_folder.empty()) {
      out.push_back(NotAFolder(f));
      continue;
    }
    if (auto r = Recover(home, f.profile, f.folder)) {
      out.push_back(*std::move(r));
    }
  }
  RemoveStraySideFolders(home);
  return out;
}

}  // namespace quorvane::setup
