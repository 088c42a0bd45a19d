#include "internal/setup/staged_rotation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "internal/config/atomic_file.h"
#include "internal/config/files.h"
#include "internal/crypto/sha256.h"
#include "internal/setup/key_archive.h"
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

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("staged", &JournalMove::staged), json::Field("target", &JournalMove::target),
                      json::Field("before", &JournalMove::before, json::kOmitEmpty)};
  }
};

struct StagedRotation::Journal {
  std::string profile;
  std::string archive;
  std::string archive_key_folder;
  std::string archive_stamp;
  std::vector<JournalMove> moves;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("profile", &Journal::profile),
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

errors::Status CheckJournal(const StagedRotation::Journal& j) {
  bool ok = j.archive.empty() || (PlainName(j.archive) && BelowHome(j.archive_key_folder) && !j.archive_stamp.empty());
  for (const JournalMove& m : j.moves) {
    ok = ok && PlainName(m.staged) && BelowHome(m.target);
  }
  if (!ok) {
    return errors::Fail("the rotation's journal names a path outside the home directory");
  }
  return {};
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

constexpr std::string_view kAbsent = "absent";

// TargetState is what a move's target is now: "absent", or the SHA-256 of its content. A recovery compares
// it with the journal's record before it moves anything, so that a file another command rewrote after the
// journal was written is never replaced by what was staged before it.
errors::Result<std::string> TargetState(const fs::path& target) {
  if (!Exists(target)) {
    return std::string(kAbsent);
  }
  auto hash = crypto::HashFile(target);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  return "sha256:" + *hash;
}

// ChangedTarget gives the first target of a move still to be made that is no longer what the journal
// recorded (none: every pending move may be made).
std::optional<std::string> ChangedTarget(const fs::path& home, const fs::path& folder,
                                         const StagedRotation::Journal& j) {
  for (const JournalMove& m : j.moves) {
    if (m.before.empty() || !Exists(folder / m.staged)) {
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
int MovesMade(const fs::path& folder, const StagedRotation::Journal& j) {
  return static_cast<int>(std::ranges::count_if(j.moves, [&](const JournalMove& m) { return !Exists(folder / m.staged); }));
}

// Apply puts a journal's files in place. Each step is skipped when its staged file is gone (moved by an
// earlier try), so a journal can be applied again after any interruption.
errors::Result<fs::path> Apply(const fs::path& home, const fs::path& folder, const StagedRotation::Journal& j,
                               const std::function<void()>& wrote) {
  fs::path archive;
  std::set<fs::path> dirs;
  if (!j.archive.empty() && Exists(folder / j.archive)) {
    auto placed = PlaceKeyArchive(folder / j.archive, home / j.archive_key_folder, j.archive_stamp);
    if (!placed) {
      return placed;
    }
    archive = *placed;
    dirs.insert(archive.parent_path());
    wrote();
  }
  for (const JournalMove& m : j.moves) {
    const fs::path from = folder / m.staged;
    const fs::path to = home / m.target;
    if (!Exists(from)) {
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
    config::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// Recover finishes or clears one staging folder of `profile`.
Recovery Recover(const fs::path& home, std::string profile, const fs::path& folder) {
  Recovery r{.profile = std::move(profile)};
  const auto failed = [&r](std::string error) {
    r.outcome = Recovery::Outcome::kFailed;
    r.error = std::move(error);
    return r;
  };
  config::UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) {
    return failed(errors::PathError("open", folder.native(), errno).Text());
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      r.outcome = Recovery::Outcome::kUnderWay;
      return r;
    }
    return failed(errors::PathError("lock", folder.native(), errno).Text());
  }
  std::error_code ec;
  if (folder.filename() == kDoneName) {
    fs::remove_all(folder, ec);
    if (ec) {
      return failed(errors::PathError("remove", folder.native(), ec.value()).Text());
    }
    r.outcome = Recovery::Outcome::kFinished;
    return r;
  }
  auto bytes = config::ReadFile(folder / kRotationJournalName);
  if (!bytes && !errors::IsNotExist(bytes.error())) {
    return failed(bytes.error().Text());
  }
  if (!bytes) {
    fs::remove_all(folder, ec);
    if (ec) {
      return failed(errors::PathError("remove", folder.native(), ec.value()).Text());
    }
    r.outcome = Recovery::Outcome::kCleared;
    return r;
  }
  StagedRotation::Journal journal;
  auto parsed = json::Parse(*bytes);
  if (!parsed) {
    return failed(text::Sprintf("%s: %v", folder / kRotationJournalName, parsed.error()));
  }
  if (auto decoded = json::DecodeInto(*parsed, journal); !decoded) {
    return failed(text::Sprintf("%s: %v", folder / kRotationJournalName, decoded.error()));
  }
  if (auto checked = CheckJournal(journal); !checked) {
    return failed(checked.error().Text());
  }
  if (auto changed = ChangedTarget(home, folder, journal)) {
    // Another command wrote the file since: what was staged is older than what is there, so the rotation
    // goes instead of being finished.
    const int made = MovesMade(folder, journal);
    fs::remove_all(folder, ec);
    if (ec) {
      return failed(errors::PathError("remove", folder.native(), ec.value()).Text());
    }
    r.outcome = Recovery::Outcome::kStale;
    r.changed = *changed;
    r.moves_made = made;
    return r;
  }
  const std::function<void()> nothing = [] {};
  auto placed = Apply(home, folder, journal, nothing);
  if (!placed) {
    return failed(placed.error().Text());
  }
  if (auto finished = Finish(folder, nothing); !finished) {
    return failed(finished.error().Text());
  }
  r.outcome = Recovery::Outcome::kFinished;
  r.archive = *placed;
  return r;
}

}  // namespace

StagedRotation::StagedRotation(fs::path home, std::string profile, fs::path folder, config::UniqueFd lock)
    : home_(std::move(home)), profile_(std::move(profile)), folder_(std::move(folder)), lock_(std::move(lock)) {}

StagedRotation::StagedRotation(StagedRotation&& other) noexcept
    : home_(std::move(other.home_)),
      profile_(std::move(other.profile_)),
      folder_(std::exchange(other.folder_, fs::path())),
      lock_(std::move(other.lock_)),
      archive_(std::move(other.archive_)),
      archive_key_folder_(std::move(other.archive_key_folder_)),
      archive_stamp_(std::move(other.archive_stamp_)),
      moves_(std::move(other.moves_)),
      journal_written_(other.journal_written_) {}

StagedRotation::~StagedRotation() {
  if (!folder_.empty() && !journal_written_) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

errors::Result<StagedRotation> StagedRotation::Begin(const fs::path& home, std::string_view profile) {
  const fs::path key_folder = home / "keys" / std::string(profile);
  // The folder is made under a name of its own and locked before it takes the name a recovery looks for,
  // so that a recovery never finds it unheld.
  std::string made = (key_folder / (std::string(kNewPrefix) + "XXXXXX")).native();
  if (::mkdtemp(made.data()) == nullptr) {
    return errors::Fail(errors::PathError("mkdtemp", made, errno));
  }
  config::UniqueFd lock(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::rmdir(made.c_str());
    return errors::Fail(errors::PathError("lock", made, code));
  }
  const fs::path folder = key_folder / kRotationDirName;
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    ::rmdir(made.c_str());
    if (code == EEXIST || code == ENOTEMPTY) {
      return errors::Failf("a rotation of profile '%s' is under way or was interrupted (%s)", profile, folder);
    }
    return errors::Fail(errors::PathError("rename", made + " " + folder.native(), code));
  }
  return StagedRotation(home, std::string(profile), folder, std::move(lock));
}

void StagedRotation::Wrote() { CountWrite(); }

void StagedRotation::Replace(std::string staged, fs::path target) {
  moves_.emplace_back(std::move(staged), target.native());
}

void StagedRotation::Archive(std::string staged, fs::path key_folder, std::string stamp) {
  archive_ = std::move(staged);
  archive_key_folder_ = key_folder.native();
  archive_stamp_ = std::move(stamp);
}

errors::Result<fs::path> StagedRotation::Commit() {
  Journal journal{.profile = profile_,
                  .archive = archive_,
                  .archive_key_folder = archive_key_folder_,
                  .archive_stamp = archive_stamp_};
  for (const auto& [staged, target] : moves_) {
    auto before = TargetState(home_ / target);
    if (!before) {
      return std::unexpected(std::move(before.error()));
    }
    journal.moves.push_back({staged, target, *std::move(before)});
  }
  const std::string text = json::WriteIndented(json::Encode(journal), /*escape_html=*/false) + "\n";
  if (auto written = config::WriteFileAtomic(folder_ / kRotationJournalName, text, kJournalMode); !written) {
    return std::unexpected(std::move(written.error()));
  }
  journal_written_ = true;
  Wrote();
  const std::function<void()> wrote = [this] { Wrote(); };
  auto placed = Apply(home_, folder_, journal, wrote);
  if (!placed) {
    return placed;
  }
  if (auto finished = Finish(folder_, wrote); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  folder_.clear();
  return placed;
}

std::string Describe(const Recovery& r) {
  switch (r.outcome) {
    case Recovery::Outcome::kFinished:
      return text::Sprintf("Finished an interrupted key rotation of profile '%s': its new keys and did.json are in "
                           "place%s; did.json is not published yet",
                           r.profile, r.archive.empty() ? std::string() : text::Sprintf(" (old keys in %s)", r.archive));
    case Recovery::Outcome::kCleared:
      return text::Sprintf("Cleared an interrupted key rotation of profile '%s': it had put nothing in place, the "
                           "keys and did.json are as they were",
                           r.profile);
    case Recovery::Outcome::kStale:
      return text::Sprintf("Cleared an interrupted key rotation of profile '%s': %s changed after the rotation was "
                           "staged, so what it staged was not put in place%s; run quorvane-keytool --rotate %s "
                           "again if the profile still needs new keys",
                           r.profile, r.changed,
                           r.moves_made == 0 ? std::string(" and the keys and did.json are as they are now")
                                             : text::Sprintf(" (the %d file(s) it had already moved stay)", r.moves_made),
                           r.profile);
    case Recovery::Outcome::kUnderWay:
      if (!r.error.empty()) {
        return text::Sprintf("A key rotation of profile '%s' was left alone: %s", r.profile, r.error);
      }
      return text::Sprintf("A key rotation of profile '%s' is under way", r.profile);
    case Recovery::Outcome::kFailed:
      break;
  }
  return text::Sprintf("An interrupted key rotation of profile '%s' cannot be finished: %s", r.profile, r.error);
}

namespace {

// FindRotations lists every staging folder under home/keys with its profile, in profile order.
std::vector<std::pair<std::string, fs::path>> FindRotations(const fs::path& home) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (const auto& profile : fs::directory_iterator(home / "keys", ec)) {
    std::error_code inner;
    if (!profile.is_directory(inner)) {
      continue;
    }
    for (const auto& entry : fs::directory_iterator(profile.path(), inner)) {
      const std::string name = entry.path().filename().native();
      if (name == kRotationDirName || name == kDoneName || name.starts_with(kNewPrefix)) {
        found.emplace_back(profile.path().filename().native(), entry.path());
      }
    }
  }
  std::ranges::sort(found);
  return found;
}

}  // namespace

std::vector<Recovery> RecoverRotations(const fs::path& home, config::SetupTicket* seen,
                                       std::chrono::milliseconds wait) {
  const auto found = FindRotations(home);
  std::vector<Recovery> out;
  if (found.empty()) {
    return out;
  }
  auto held = seen != nullptr ? config::SetupLock::Take(home, *seen, wait) : config::SetupLock::Take(home, wait);
  for (const auto& [profile, folder] : found) {
    if (!held) {
      out.push_back({.profile = profile, .outcome = Recovery::Outcome::kUnderWay, .error = held.error().Text()});
      continue;
    }
    out.push_back(Recover(home, profile, folder));
  }
  if (held && seen != nullptr) {
    *seen = held->Ticket();
  }
  return out;
}

std::vector<Recovery> RecoverRotationsHeld(const fs::path& home) {
  std::vector<Recovery> out;
  for (const auto& [profile, folder] : FindRotations(home)) {
    out.push_back(Recover(home, profile, folder));
  }
  return out;
}

errors::Status ReportRecoveries(const std::vector<Recovery>& found, std::ostream& out) {
  for (const Recovery& r : found) {
    switch (r.outcome) {
      case Recovery::Outcome::kFinished:
      case Recovery::Outcome::kCleared:
      case Recovery::Outcome::kStale:
        out << "  " << Describe(r) << "\n" << std::flush;
        break;
      case Recovery::Outcome::kUnderWay:
        return errors::Fail(r.error.empty() ? Describe(r) + "; try again when it has finished (nothing changed)"
                                            : Describe(r));
      case Recovery::Outcome::kFailed:
        return errors::Fail(Describe(r) + " (nothing else changed)");
    }
  }
  return {};
}

errors::Status FinishRotations(const fs::path& home, config::SetupTicket& seen, std::ostream& out) {
  return ReportRecoveries(RecoverRotations(home, &seen, config::kSetupLockTimeout), out);
}

}  // namespace quorvane::setup
