#include "internal/setup/staged_rotation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/setup/key_archive.h"
#include "internal/setup/leftovers.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace quorvane::setup {

namespace fs = std::filesystem;

struct JournalMove {
  std::string staged;
  std::string target;
  // What the target was when the journal was written (TargetState); a journal without it (written before
  // targets were recorded) is applied as it stands.
  std::string before;
  // The folder (relative to the home) the staged file is in when it is not the staging folder: one beside
  // the target, on the target's file system.
  std::string folder;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("staged", &JournalMove::staged), json::Field("target", &JournalMove::target),
                      json::Field("before", &JournalMove::before, json::kOmitEmpty),
                      json::Field("folder", &JournalMove::folder, json::kOmitEmpty)};
  }
};

struct StagedRotation::Journal {
  std::string profile;
  std::string kind;  // empty: a key rotation; "addition", "document", "grant": the other kinds
  std::string archive;
  std::string archive_key_folder;
  std::string archive_stamp;
  std::vector<JournalMove> moves;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("profile", &Journal::profile), json::Field("kind", &Journal::kind, json::kOmitEmpty),
                      json::Field("archive", &Journal::archive, json::kOmitEmpty),
                      json::Field("archiveKeyFolder", &Journal::archive_key_folder, json::kOmitEmpty),
                      json::Field("archiveStamp", &Journal::archive_stamp, json::kOmitEmpty),
                      json::Field("moves", &Journal::moves)};
  }
};

namespace {

constexpr mode_t kJournalMode = 0600;
constexpr std::string_view kNewPrefix = ".rotation-new-";  // being made by Begin
constexpr std::string_view kDoneName = ".rotation-done";    // everything in place, being removed
// A second staging folder, beside targets on another file system than the key folder: ".rotation-staged-<profile>".
constexpr std::string_view kSideFolderPrefix = ".rotation-staged-";
// An empty file in the staging folder of anything but a key rotation, named as the journal names the kind
// ("addition", "pull", ...), so that one cleared before its journal, or still under way, is told as what it
// is.
constexpr StagedRotation::Kind kMarkedKinds[] = {StagedRotation::Kind::kAddition, StagedRotation::Kind::kDocument,
                                                 StagedRotation::Kind::kPull, StagedRotation::Kind::kReconciliation,
                                                 StagedRotation::Kind::kGrant};

std::string_view KindText(StagedRotation::Kind kind) {
  switch (kind) {
    case StagedRotation::Kind::kAddition:
      return "profile addition";
    case StagedRotation::Kind::kDocument:
      return "document update";
    case StagedRotation::Kind::kGrant:
      return "shared profile installation";
    case StagedRotation::Kind::kPull:
      return "pull";
    case StagedRotation::Kind::kReconciliation:
      return "reconciliation";
    case StagedRotation::Kind::kRotation:
      break;
  }
  return "key rotation";
}

std::string_view JournalKind(StagedRotation::Kind kind) {
  switch (kind) {
    case StagedRotation::Kind::kAddition:
      return "addition";
    case StagedRotation::Kind::kDocument:
      return "document";
    case StagedRotation::Kind::kGrant:
      return "grant";
    case StagedRotation::Kind::kPull:
      return "pull";
    case StagedRotation::Kind::kReconciliation:
      return "reconciliation";
    case StagedRotation::Kind::kRotation:
      break;
  }
  return "";
}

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

// CountWrite is the fault-injection point of kRotationKillAfterEnv: the process dies as kill -9 would make
// it, with nothing flushed and nothing cleaned up.
void CountWrite() {
  static const long limit = [] {
    const char* v = std::getenv(std::string(kRotationKillAfterEnv).c_str());
    return v == nullptr ? 0L : std::strtol(v, nullptr, 10);
  }();
  static long count = 0;
  if (limit > 0 && ++count == limit) {
    ::raise(SIGKILL);
  }
}

// EntryKind names what a folder entry is when it is no folder.
std::string_view EntryKind(mode_t mode) {
  if (S_ISREG(mode)) {
    return "a file";
  }
  if (S_ISFIFO(mode)) {
    return "a pipe";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a device";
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

constexpr std::string_view kAbsent = "absent";

// TargetState is what a move's target is now: "absent", or the SHA-256 of its content. A recovery compares
// it with the journal's record before it moves anything, so that a file another command rewrote after the
// journal was written is never replaced by what was staged before it.
errors::Result<std::string> TargetState(const fs::path& target) {
  if (!files::EntryExists(target)) {
    return std::string(kAbsent);
  }
  auto hash = crypto::HashFile(target);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  return "sha256:" + *hash;
}

// StagedPath is where a move's staged file is.
fs::path StagedPath(const fs::path& home, const fs::path& folder, const JournalMove& m) {
  return (m.folder.empty() ? folder : home / m.folder) / m.staged;
}

// RemoveSideFolders removes the journal's second staging folders, with what is left in them.
void RemoveSideFolders(const fs::path& home, const StagedRotation::Journal& j) {
  for (const JournalMove& m : j.moves) {
    if (!m.folder.empty()) {
      std::error_code ec;
      fs::remove_all(home / m.folder, ec);
    }
  }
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

// Apply puts a journal's files in place. Each step is skipped when its staged file is gone (moved by an
// earlier try), so a journal can be applied again after any interruption.
errors::Result<fs::path> Apply(const fs::path& home, const fs::path& folder, const StagedRotation::Journal& j,
                               const std::function<void()>& wrote) {
  fs::path archive;
  std::set<fs::path> dirs;
  if (!j.archive.empty() && files::EntryExists(folder / j.archive)) {
    auto placed = PlaceKeyArchive(folder / j.archive, home / j.archive_key_folder, j.archive_stamp);
    if (!placed) {
      return placed;
    }
    archive = *placed;
    dirs.insert(archive.parent_path());
    wrote();
  }
  for (const JournalMove& m : j.moves) {
    const fs::path from = StagedPath(home, folder, m);
    const fs::path to = home / m.target;
    if (!files::EntryExists(from)) {
      continue;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return errors::Fail(errors::PathError("rename", from.native() + " " + to.native(), errno));
    }
    dirs.insert(to.parent_path());
    wrote();
  }
  for (const fs::path& dir : dirs) {
    // A rename is durable once its folder is flushed; a folder that cannot be flushed costs only that.
    files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
      ::fsync(fd.get());
    }
  }
  return archive;
}

// Finish marks the rotation done in one step, by the folder's name, and then removes it with what is left in
// it (the journal, temporary files of writes that never finished): a folder found with that name was
// finished, whatever of it is left.
errors::Status Finish(const fs::path& folder, const std::function<void()>& wrote) {
  const fs::path done = folder.parent_path() / kDoneName;
  std::error_code ec;
  fs::remove_all(done, ec);  // one a run ended in before removing it
  if (::rename(folder.c_str(), done.c_str()) != 0) {
    return errors::Fail(errors::PathError("rename", folder.native() + " " + done.native(), errno));
  }
  wrote();
  fs::remove_all(done, ec);
  if (ec) {
    return errors::Fail(errors::PathError("remove", done.native(), ec.value()));
  }
  wrote();
  return {};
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

StagedRotation::StagedRotation(fs::path home, std::string profile, fs::path folder, files::UniqueFd lock)
    : home_(std::move(home)), profile_(std::move(profile)), folder_(std::move(folder)), lock_(std::move(lock)) {}

StagedRotation::StagedRotation(StagedRotation&& other) noexcept
    : home_(std::move(other.home_)),
      profile_(std::move(other.profile_)),
      folder_(std::exchange(other.folder_, fs::path())),
      lock_(std::move(other.lock_)),
      archive_(std::move(other.archive_)),
      archive_key_folder_(std::move(other.archive_key_folder_)),
      archive_stamp_(std::move(other.archive_stamp_)),
      kind_(other.kind_),
      moves_(std::move(other.moves_)),
      sides_(std::move(other.sides_)),
      journal_written_(other.journal_written_) {}

StagedRotation::~StagedRotation() {
  if (!folder_.empty() && !journal_written_) {
    std::error_code ec;
    for (const auto& [dir, side] : sides_) {
      fs::remove_all(side, ec);
    }
    fs::remove_all(folder_, ec);
    if (kind_ == Kind::kAddition || kind_ == Kind::kGrant) {
      ::rmdir(folder_.parent_path().c_str());  // the new profile's key folder, when nothing else is in it
    }
  }
}

errors::Result<fs::path> StagedRotation::FolderFor(const fs::path& target_dir) {
  struct stat staging{};
  struct stat target{};
  if (::stat(folder_.c_str(), &staging) != 0) {
    return errors::Fail(errors::PathError("stat", folder_.native(), errno));
  }
  if (::stat(target_dir.c_str(), &target) != 0) {
    return errors::Fail(errors::PathError("stat", target_dir.native(), errno));
  }
  if (staging.st_dev == target.st_dev) {
    return folder_;
  }
  if (auto found = sides_.find(target_dir); found != sides_.end()) {
    return found->second;
  }
  const fs::path side = target_dir / (std::string(kSideFolderPrefix) + profile_);
  if (::mkdir(side.c_str(), 0700) != 0) {
    return errors::Fail(errors::PathError("mkdir", side.native(), errno));
  }
  sides_.emplace(target_dir, side);
  return side;
}

errors::Result<StagedRotation> StagedRotation::Begin(const fs::path& home, std::string_view profile, Kind kind) {
  const fs::path key_folder = config::KeyFolder(home, profile);
  // The folder is made under a name of its own and locked before it takes the name a recovery looks for,
  // so that a recovery never finds it unheld.
  std::string made = (key_folder / (std::string(kNewPrefix) + "XXXXXX")).native();
  if (::mkdtemp(made.data()) == nullptr) {
    return errors::Fail(errors::PathError("mkdtemp", made, errno));
  }
  files::UniqueFd lock(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::rmdir(made.c_str());
    return errors::Fail(errors::PathError("lock", made, code));
  }
  if (kind != Kind::kRotation) {
    const fs::path mark_path = fs::path(made) / JournalKind(kind);
    // Without the mark only the wording of a recovery before the journal is less exact.
    files::UniqueFd mark(::open(mark_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  const fs::path folder = key_folder / kRotationDirName;
  struct stat there {};
  if (::lstat(folder.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) {
    std::error_code gone;
    fs::remove_all(made, gone);
    return errors::Failf("%s is not a staging folder but %s; remove it, then try again (nothing changed)", folder,
                         EntryKind(there.st_mode));
  }
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    std::error_code gone;
    fs::remove_all(made, gone);
    if (code == EEXIST || code == ENOTEMPTY) {
      return errors::Failf("a rotation of profile '%s' is under way or was interrupted (%s)", profile, folder);
    }
    return errors::Fail(errors::PathError("rename", made + " " + folder.native(), code));
  }
  StagedRotation staged(home, std::string(profile), folder, std::move(lock));
  staged.kind_ = kind;
  return staged;
}

void StagedRotation::Wrote() { CountWrite(); }

errors::Status StagedRotation::Replace(std::string staged, fs::path target) {
  // What the target is now is what the staged file was made from: a change after this is another writer's.
  auto before = TargetState(home_ / target);
  if (!before) {
    return std::unexpected(std::move(before.error()));
  }
  moves_.push_back({std::move(staged), target.native(), *std::move(before)});
  return {};
}

void StagedRotation::Archive(std::string staged, fs::path key_folder, std::string stamp) {
  archive_ = std::move(staged);
  archive_key_folder_ = key_folder.native();
  archive_stamp_ = std::move(stamp);
}

errors::Result<fs::path> StagedRotation::StageKeyArchive(const fs::path& key_folder,
                                                          const std::vector<KeyFileCopy>& copies, std::string stamp) {
  constexpr std::string_view kStagedArchive = "archive";  // the staged copies, in the staging folder
  const std::function<void()> wrote = [this] { Wrote(); };
  if (auto copied = WriteKeyCopies(folder_ / kStagedArchive, copies, wrote); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  fs::path placed = FreeKeyArchive(key_folder, stamp);
  Archive(std::string(kStagedArchive), key_folder.lexically_relative(home_), std::move(stamp));
  return placed;
}

errors::Result<fs::path> StagedRotation::StageFile(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto dir = FolderFor(target.parent_path());
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  const fs::path staged = *dir / target.filename();
  if (auto written = files::WriteFileAtomic(staged, bytes, mode); !written) {
    return std::unexpected(std::move(written.error()));
  }
  Wrote();
  if (auto noted = Replace(target.filename(), target.lexically_relative(home_)); !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  return staged;
}

errors::Result<fs::path> StagedRotation::Commit() {
  Journal journal{.profile = profile_,
                  .kind = std::string(JournalKind(kind_)),
                  .archive = archive_,
                  .archive_key_folder = archive_key_folder_,
                  .archive_stamp = archive_stamp_};
  for (const auto& [staged, target, before] : moves_) {
    auto now = TargetState(home_ / target);
    if (!now || *now != before) {
      return errors::Failf("%s changed while the %s was being staged", target, KindText(kind_));
    }
    std::string side;
    if (auto found = sides_.find((home_ / target).parent_path()); found != sides_.end()) {
      side = found->second.lexically_relative(home_).native();
    }
    journal.moves.push_back({staged, target, before, std::move(side)});
  }
  const std::string text = json::WriteIndented(json::Encode(journal), /*escape_html=*/false) + "\n";
  if (auto written = files::WriteFileAtomic(folder_ / kRotationJournalName, text, kJournalMode); !written) {
    return std::unexpected(std::move(written.error()));
  }
  journal_written_ = true;
  Wrote();
  const std::function<void()> wrote = [this] { Wrote(); };
  auto placed = Apply(home_, folder_, journal, wrote);
  if (!placed) {
    return placed;
  }
  RemoveSideFolders(home_, journal);
  if (auto finished = Finish(folder_, wrote); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  folder_.clear();
  return placed;
}

// Why is the error of a rotation, as one text a sentence takes in (made safe there, line breaks too).
namespace {
std::string Why(const Recovery& r) { return r.error ? r.error->Text() : std::string(); }
}  // namespace

// DescribeAddition is Describe for an interrupted profile addition; empty for an outcome said as a rotation's.
std::string DescribeAddition(const Recovery& r) {
  switch (r.outcome) {
    case Recovery::Outcome::kFinished:
      return console::Sprintf("Finished an interrupted addition of profile '%s': its keys, did.json and config.json "
                           "are in place; did.json is not published yet",
                           r.profile);
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted addition of profile '%s': it had put nothing in place, did.json "
                           "and config.json are as they were; add the profile again",
                           r.profile);
    case Recovery::Outcome::kStale: {
      const std::string moved =
          r.moves_made == 0 ? std::string() : text::Sprintf(" (the %d file(s) it had already moved stay)", r.moves_made);
      return console::Sprintf("Cleared an interrupted addition of profile '%s': %s changed after the addition was "
                           "staged, so what it staged was not put in place%s; add the profile again",
                           r.profile, r.changed, console::Own{moved});
    }
    case Recovery::Outcome::kFailed:
      if (r.cleared) {
        return console::Sprintf("An interrupted addition of profile '%s' could not be finished (%s), so what it staged "
                             "was cleared (%d of its %d files had been moved); check the home with quorvane-check "
                             "and add the profile again",
                             r.profile, Why(r), r.moves_made, r.moves);
      }
      return console::Sprintf("An interrupted addition of profile '%s' cannot be finished: %s", r.profile, Why(r));
    case Recovery::Outcome::kUnderWay:
      if (r.error) {
        return console::Sprintf("An addition of profile '%s' was left alone: %s", r.profile, Why(r));
      }
      return console::Sprintf("An addition of profile '%s' is under way", r.profile);
    case Recovery::Outcome::kNotAFolder:
      return "";
  }
  return "";
}

// DocumentChange names a staged change of did.json as the user made it, with its article.
struct DocumentChange {
  std::string_view article;  // "A" or "An", to start a sentence
  std::string_view noun;     // "pull of did.json", ...
  std::string_view again;    // what to run again
};
DocumentChange DocumentChangeOf(StagedRotation::Kind kind) {
  switch (kind) {
    case StagedRotation::Kind::kPull:
      return {"A", "pull of did.json", "pull again (quorvane-setup --pull)"};
    case StagedRotation::Kind::kReconciliation:
      return {"A", "reconciliation of did.json", "run quorvane-setup business --reconcile-did again"};
    default:
      break;
  }
  return {"An", "update of did.json", "run it again"};
}

// DescribeDocument is Describe for an interrupted change of did.json with its sidecar: a pull, a
// reconciliation or another update.
std::string DescribeDocument(const Recovery& r) {
  const DocumentChange c = DocumentChangeOf(r.kind);
  const std::string noun(c.noun);
  const std::string again(c.again);
  switch (r.outcome) {
    case Recovery::Outcome::kFinished:
      return console::Sprintf("Finished an interrupted %s (profile '%s'): %s; did.json is not published yet",
                              console::Own{noun}, r.profile,
                              console::Own{r.kind == StagedRotation::Kind::kReconciliation
                                               ? std::string("did.json, its sidecar and config.json are in place")
                                               : std::string("it and its sidecar are in place")});
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted %s (profile '%s'): it had put nothing in place, the files are "
                              "as they were; %s",
                              console::Own{noun}, r.profile, console::Own{again});
    case Recovery::Outcome::kStale:
      return console::Sprintf("Cleared an interrupted %s (profile '%s'): %s changed after it was staged, so what it "
                              "staged was not put in place; %s",
                              console::Own{noun}, r.profile, r.changed, console::Own{again});
    case Recovery::Outcome::kFailed:
      if (r.cleared) {
        return console::Sprintf("An interrupted %s (profile '%s') could not be finished (%s), so what it staged was "
                                "cleared; %s",
                                console::Own{noun}, r.profile, Why(r), console::Own{again});
      }
      return console::Sprintf("An interrupted %s (profile '%s') cannot be finished: %s", console::Own{noun}, r.profile,
                              Why(r));
    case Recovery::Outcome::kUnderWay:
      if (r.error) {
        return console::Sprintf("%s %s (profile '%s') was left alone: %s", console::Own{c.article},
                                console::Own{noun}, r.profile, Why(r));
      }
      return console::Sprintf("%s %s (profile '%s') is under way", console::Own{c.article},
                              console::Own{noun}, r.profile);
    case Recovery::Outcome::kNotAFolder:
      return "";
  }
  return "";
}

// DescribeGrant is Describe for an interrupted installation of a shared profile's grant by the member sync.
std::string DescribeGrant(const Recovery& r) {
  switch (r.outcome) {
    case Recovery::Outcome::kFinished:
      return console::Sprintf("Finished an interrupted installation of shared profile '%s': its keys, did.json and "
                              "config.json are in place",
                              r.profile);
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted installation of shared profile '%s': it had put nothing in "
                              "place, its keys and config.json are as they were; the next sync installs it",
                              r.profile);
    case Recovery::Outcome::kStale:
      return console::Sprintf("Cleared an interrupted installation of shared profile '%s': %s changed after it was "
                              "staged, so what it staged was not put in place; the next sync installs it again",
                              r.profile, r.changed);
    case Recovery::Outcome::kFailed:
      if (r.cleared) {
        return console::Sprintf("An interrupted installation of shared profile '%s' could not be finished (%s), so "
                                "what it staged was cleared (%d of its %d files had been moved); the next sync "
                                "installs it again",
                                r.profile, Why(r), r.moves_made, r.moves);
      }
      return "";
    case Recovery::Outcome::kUnderWay:
    case Recovery::Outcome::kNotAFolder:
      return "";
  }
  return "";
}

std::string Describe(const Recovery& r) {
  if (r.outcome == Recovery::Outcome::kNotAFolder) {
    return console::Sprintf("%s is not a staging folder but %s: no writer made it, so it is left alone; remove it "
                            "(until then no key rotation of profile '%s' can start)",
                            r.path, r.changed, r.profile);
  }
  if (r.kind == StagedRotation::Kind::kGrant) {
    if (std::string said = DescribeGrant(r); !said.empty()) {
      return said;
    }
  }
  if (r.kind == StagedRotation::Kind::kDocument || r.kind == StagedRotation::Kind::kPull ||
      r.kind == StagedRotation::Kind::kReconciliation) {
    if (std::string said = DescribeDocument(r); !said.empty()) {
      return said;
    }
  }
  if (r.kind == StagedRotation::Kind::kAddition) {
    if (std::string said = DescribeAddition(r); !said.empty()) {
      return said;
    }
  }
  switch (r.outcome) {
    case Recovery::Outcome::kFinished: {
      const std::string archived = r.archive.empty() ? std::string() : console::Sprintf(" (old keys in %s)", r.archive);
      return console::Sprintf("Finished an interrupted key rotation of profile '%s': its new keys and did.json are in "
                           "place%s; did.json is not published yet",
                           r.profile, console::Own{archived});
    }
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted key rotation of profile '%s': it had put nothing in place, the "
                           "keys and did.json are as they were",
                           r.profile);
    case Recovery::Outcome::kStale: {
      const std::string left = r.moves_made == 0
                                   ? std::string(" and the keys and did.json are as they are now")
                                   : text::Sprintf(" (the %d file(s) it had already moved stay)", r.moves_made);
      return console::Sprintf("Cleared an interrupted key rotation of profile '%s': %s changed after the rotation was "
                           "staged, so what it staged was not put in place%s; run quorvane-keytool --rotate %s "
                           "again if the profile still needs new keys",
                           r.profile, r.changed, console::Own{left}, r.profile);
    }
    case Recovery::Outcome::kUnderWay:
      if (r.error) {
        return console::Sprintf("A key rotation of profile '%s' was left alone: %s", r.profile, Why(r));
      }
      return console::Sprintf("A key rotation of profile '%s' is under way", r.profile);
    case Recovery::Outcome::kFailed:
    case Recovery::Outcome::kNotAFolder:
      break;
  }
  if (r.cleared) {
    const std::string moved = r.moves_made == 0 ? std::string(": its keys and did.json are as they were")
                                                : text::Sprintf(": %d of its %d files had been moved", r.moves_made,
                                                                r.moves);
    return console::Sprintf("An interrupted key rotation of profile '%s' could not be finished (%s), so what it "
                         "staged was cleared%s; check the profile with quorvane-check and rotate it again with "
                         "quorvane-keytool --rotate %s",
                         r.profile, Why(r), console::Own{moved}, r.profile);
  }
  return console::Sprintf("An interrupted key rotation of profile '%s' cannot be finished: %s", r.profile, Why(r));
}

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
      out.push_back({.profile = profile, .outcome = Recovery::Outcome::kUnderWay, .error = held.error()});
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

errors::Status ReportRecoveries(const std::vector<Recovery>& found, std::ostream& out) {
  for (const Recovery& r : found) {
    switch (r.outcome) {
      case Recovery::Outcome::kFinished:
      case Recovery::Outcome::kCleared:
      case Recovery::Outcome::kStale:
      case Recovery::Outcome::kNotAFolder:
        out << "  " << Describe(r) << "\n" << std::flush;
        break;
      case Recovery::Outcome::kUnderWay:
        return errors::Fail(!r.error ? Describe(r) + "; try again when it has finished (nothing changed)"
                                     : Describe(r));
      case Recovery::Outcome::kFailed:
        if (r.cleared) {  // nothing of it is left to wait for
          out << "  " << Describe(r) << "\n" << std::flush;
          break;
        }
        return errors::Fail(Describe(r) + " (nothing else changed)");
    }
  }
  return {};
}

errors::Status FinishRotations(const fs::path& home, config::SetupTicket& seen, std::ostream& out) {
  auto reported = ReportRecoveries(RecoverRotations(home, &seen, config::kSetupLockTimeout), out);
  SweepLeftovers(home, out);
  return reported;
}

errors::Status FinishRotations(const fs::path& home, std::ostream& out) {
  auto reported = ReportRecoveries(RecoverRotations(home, nullptr, config::kSetupLockTimeout), out);
  SweepLeftovers(home, out);
  return reported;
}

errors::Status FinishRotationsHeld(const fs::path& home, std::ostream& out) {
  auto reported = ReportRecoveries(RecoverRotationsHeld(home), out);
  SweepLeftovers(home, out);
  return reported;
}

errors::Result<config::SetupLock> LockAndFinishRotations(const fs::path& home, std::ostream& out) {
  auto held = config::SetupLock::Take(home);
  if (!held) {
    return held;
  }
  if (auto finished = FinishRotationsHeld(home, out); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return held;
}

}  // namespace quorvane::setup
