/*
 * Prepares replacement files beside the live ones and puts them in place through a journal, so
 * that an interrupted change can be finished or dropped. Begin makes and locks a staging folder;
 * StageFile and StageKeyArchive fill it and note each move in memory. Commit writes those notes as
 * the journal, and only then are targets touched. Before the journal exists the destructor removes
 * what was staged; afterwards the folder is left for Recover, which works from the same journal.
 * The lock held in the object tells a recovery that the writer still runs.
 */
#include "internal/setup/staged_rotation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "internal/config/key_folder.h"
#include "internal/setup/key_archive.h"
#include "internal/setup/rotation_journal.h"
#include "platform/files/atomic_file.h"
#include "platform/files/entry_kind.h"
#include "platform/files/files.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"

namespace quorvane::setup {

namespace fs = std::filesystem;

namespace {

using files::EntryKind;
using journal::Apply;
using journal::Finish;
using journal::JournalKind;
using journal::kNewPrefix;
using journal::kSideFolderPrefix;
using journal::RemoveSideFolders;
using journal::TargetState;

constexpr mode_t kJournalMode = 0600;

// Gives the words Commit puts into its refusal when a target changed. kRotation leaves the switch
// to share the last return, so a value outside the enumerators gets a text too.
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

// CountWrite is the fault-injection point of kRotationKillAfterEnv: the process dies as kill -9 would make
// it, with nothing flushed and nothing cleaned up.
void CountWrite() {
  // The variable is read once, at the first call; unset or not a number gives 0, which turns
  // counting off. The count is shared by every StagedRotation of the process: with 3, two calls
  // return and the third kills.
  static const long limit = [] {
    const char* v = std::getenv(std::string(kRotationKillAfterEnv).c_str());
    return v == nullptr ? 0L : std::strtol(v, nullptr, 10);
  }();
  static long count = 0;
  if (limit > 0 && ++count == limit) {
    ::raise(SIGKILL);
  }
}

}  // namespace

StagedRotation::StagedRotation(fs::path home, std::string profile, fs::path folder, files::UniqueFd lock)
    : home_(std::move(home)), profile_(std::move(profile)), folder_(std::move(folder)), lock_(std::move(lock)) {}

// The source's folder_ is emptied explicitly because a moved-from path has no guaranteed value,
// and the destructor takes a non-empty folder_ as its own to remove.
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

// Clears only a change without a journal; once that is written, the staged files are needed to
// finish it. The lock is still held during the removal, since members are destroyed after this
// body.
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

// A rename cannot cross file systems, so device numbers decide where a file is staged: in folder_
// when they match, else in a side folder inside the target's own directory, made once and then
// reused. The target directory must exist already.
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
  // Entered only after mkdir succeeded, so the destructor never removes a side folder that this
  // object did not make.
  sides_.emplace(target_dir, side);
  return side;
}

// The profile's key folder must exist, as mkdtemp makes no parents.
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
    // Saved first, because rmdir may overwrite errno.
    const int code = errno;
    ::rmdir(made.c_str());
    return errors::Fail(errors::PathError("lock", made, code));
  }
  // Made before the rename, so the mark is there as soon as the folder has its final name. A key
  // rotation gets none, which MarkedKind reads as kRotation.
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
  // A plain rename would silently replace an empty directory of that name; RENAME_NOREPLACE makes
  // the check and the rename one step. The flock belongs to the open directory, not its name, so
  // it survives.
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

// `target` must be relative to the home: it is joined to home_ here, and CheckJournal refuses a
// journal with an absolute one.
errors::Status StagedRotation::Replace(std::string staged, fs::path target) {
  // What the target is now is what the staged file was made from: a change after this is another writer's.
  auto before = TargetState(home_ / target);
  if (!before) {
    return std::unexpected(std::move(before.error()));
  }
  moves_.push_back({std::move(staged), target.native(), *std::move(before)});
  return {};
}

// Only notes the archive for the journal; a second call replaces the first.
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
  // Worked out before `stamp` is moved away on the next line.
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
    // Compared with what Replace recorded. A refusal here comes before the journal, so the
    // destructor still clears everything staged.
    auto now = TargetState(home_ / target);
    if (!now || *now != before) {
      return errors::Failf("%s changed while the %s was being staged", target, KindText(kind_));
    }
    // Stays empty for a file staged in folder_ itself.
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
  // Set before the first move: if Apply or Finish fails from here on, the folder and its journal
  // stay for a recovery.
  journal_written_ = true;
  Wrote();
  const std::function<void()> wrote = [this] { Wrote(); };
  auto placed = Apply(home_, folder_, journal, wrote);
  if (!placed) {
    return placed;
  }
  // Done before Finish, while the staging folder still stands, in the same order as Recover.
  RemoveSideFolders(home_, journal);
  if (auto finished = Finish(folder_, wrote); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  folder_.clear();
  return placed;
}

}  // namespace quorvane::setup
