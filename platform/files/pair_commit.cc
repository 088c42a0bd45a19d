// Two files put in place together, with a journal that lets the next run settle a pair whose writer was
// killed between the two renames.
//
// The steps: both temporary files are finished; the journal (hidden, named after the first target) records
// the two targets, the hidden names their old contents are kept under, and the inode numbers of the two new
// files; the old contents are linked to their hidden names; then the two renames follow one another at once
// (the second target's, then the first's), and the kept old files and the journal go. Settling a journal
// puts the old pair back unless the first target already is its new file, which means that both are in
// place.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/atomic_file.h"
#include "platform/files/atomic_internal.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/text/format.h"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalMagic = "quorvane file pair 1\n";
constexpr std::string_view kJournalSuffix = "pair";
constexpr std::string_view kKeptSuffix = ".old";
constexpr std::size_t kMaxJournal = 4 * kMaxFileName + 128;

// Pair is what a journal says: the folder's file names of the two targets and of their kept old contents,
// and the identity of the two new files.
struct Pair {
  fs::path folder;
  std::string first;
  std::string second;
  std::string first_kept;
  std::string second_kept;
  dev_t dev = 0;
  ino_t first_new = 0;
  ino_t second_new = 0;

  fs::path In(const std::string& name) const { return folder / name; }
};

std::string JournalName(std::string_view first) {
  return internal::TempNamePrefix(first) + std::string(kJournalSuffix);
}

std::string KeptName(std::string_view target) {
  return internal::TempNamePrefix(target) + std::to_string(internal::RandomNumber()) + std::string(kKeptSuffix);
}

std::string Encode(const Pair& p) {
  std::string out(kJournalMagic);
  for (const std::string& field : {p.first, p.second, p.first_kept, p.second_kept, std::to_string(p.dev),
                                   std::to_string(p.first_new), std::to_string(p.second_new)}) {
    out += field;
    out += '\0';
  }
  return out;
}

std::optional<unsigned long long> Number(const std::string& text) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Decode reads a journal; none for any text it did not write (file names hold neither "/" nor NUL).
std::optional<Pair> Decode(std::string_view text, const fs::path& folder) {
  if (!text.starts_with(kJournalMagic)) {
    return std::nullopt;
  }
  text.remove_prefix(kJournalMagic.size());
  std::vector<std::string> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    fields.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() != 7) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (fields[i].empty() || fields[i].find('/') != std::string::npos || fields[i] == "." || fields[i] == "..") {
      return std::nullopt;
    }
  }
  auto dev = Number(fields[4]);
  auto first_new = Number(fields[5]);
  auto second_new = Number(fields[6]);
  if (!dev || !first_new || !second_new) {
    return std::nullopt;
  }
  return Pair{.folder = folder,
              .first = fields[0],
              .second = fields[1],
              .first_kept = fields[2],
              .second_kept = fields[3],
              .dev = static_cast<dev_t>(*dev),
              .first_new = static_cast<ino_t>(*first_new),
              .second_new = static_cast<ino_t>(*second_new)};
}

enum class Entry { kMissing, kNew, kOther };

Entry Look(const fs::path& path, dev_t dev, ino_t new_file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Entry::kMissing : Entry::kOther;
  }
  return st.st_dev == dev && st.st_ino == new_file ? Entry::kNew : Entry::kOther;
}

// Settle puts the old pair back unless the first target, which goes in last, is already its new file; then
// it removes the kept old files and the journal. It gives whether the new pair was kept.
bool Settle(const Pair& p, const fs::path& journal) {
  const bool kept_new = Look(p.In(p.first), p.dev, p.first_new) == Entry::kNew;
  if (!kept_new) {
    const fs::path second = p.In(p.second);
    const Entry now = Look(second, p.dev, p.second_new);
    // A second target that is neither the new file nor gone was written by someone else since: it stays.
    if (now != Entry::kOther && ::rename(p.In(p.second_kept).c_str(), second.c_str()) != 0 && now == Entry::kNew) {
      ::unlink(second.c_str());  // nothing was kept: there was no old file
    }
    // A first target that is gone was moved aside (a folder without hard links): it comes back. Where
    // nothing was kept the rename finds nothing, which is the answer too.
    const fs::path first = p.In(p.first);
    if (Look(first, p.dev, p.first_new) == Entry::kMissing) {
      ::rename(p.In(p.first_kept).c_str(), first.c_str());
    }
  }
  ::unlink(p.In(p.first_kept).c_str());
  ::unlink(p.In(p.second_kept).c_str());
  ::unlink(journal.c_str());
  return kept_new;
}

// ReadJournal reads an open journal whole; none when it is larger than any journal this code writes.
std::optional<std::string> ReadJournal(int fd) {
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxJournal) {
      return std::nullopt;
    }
  }
}

enum class Stale { kSettled, kHeld, kForeign };

// SettleStale settles the journal at `path` when no writer holds it: a journal cut short by its writer's
// death (nothing was renamed before it was whole) only goes. Another owner's file, or one this code did not
// write, is foreign and stays.
Stale SettleStale(const fs::path& path, const fs::path& folder, std::optional<RecoveredPair>* settled) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Stale::kForeign;
  }
  if (internal::Held(fd.get())) {
    return Stale::kHeld;
  }
  auto text = ReadJournal(fd.get());
  if (!text) {
    return Stale::kForeign;
  }
  if (text->empty() || (text->size() < kJournalMagic.size() && kJournalMagic.starts_with(*text))) {
    ::unlink(path.c_str());
    return Stale::kSettled;
  }
  auto pair = Decode(*text, folder);
  if (!pair) {
    return Stale::kForeign;
  }
  const bool kept_new = Settle(*pair, path);
  if (settled != nullptr) {
    *settled = RecoveredPair{.first = pair->first, .second = pair->second, .kept_new = kept_new};
  }
  return Stale::kSettled;
}

// Journal is a pair's journal, held (locked) by its writer for as long as the commit runs.
struct Journal {
  fs::path path;
  UniqueFd fd;
};

// CreateJournal makes the journal exclusively. One a killed writer left is settled first; one a live writer
// holds fails with EBUSY.
errors::Result<Journal> CreateJournal(const fs::path& path, const fs::path& folder) {
  for (int tries = 0; tries < 8; ++tries) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) {
      while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat st {};
      // Settled by another run in the instant before the lock: take a fresh one.
      if (::fstat(fd.get(), &st) == 0 && st.st_nlink == 0) {
        continue;
      }
      return Journal{path, std::move(fd)};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EEXIST) {
      return errors::Fail(errors::PathError("open", path.native(), errno));
    }
    switch (SettleStale(path, folder, nullptr)) {
      case Stale::kSettled:
        continue;
      case Stale::kHeld:
        return errors::Fail(errors::PathError("open", path.native(), EBUSY));
      case Stale::kForeign:
        return errors::Fail(errors::PathError("open", path.native(), EEXIST));
    }
  }
  return errors::Fail(errors::PathError("open", path.native(), EBUSY));
}

// Keep links the old content of `target` to `kept`: "linked", "none" (no old file), or "move" where the
// folder takes no hard links (the old file is then moved aside just before the new one comes).
enum class Kept { kLinked, kNone, kMove };
errors::Result<Kept> Keep(const fs::path& target, const fs::path& kept) {
  if (::link(target.c_str(), kept.c_str()) == 0) {
    return Kept::kLinked;
  }
  switch (errno) {
    case ENOENT:
      return Kept::kNone;
    case EPERM:
    case EOPNOTSUPP:
    case EMLINK:
    case EXDEV: {
      // A folder in the way is no old file: the rename over it fails, and it stays where it is.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return Kept::kNone;
      }
      return Kept::kMove;
    }
    default:
      return errors::Fail(
          errors::PathError("link", text::Sprintf("%s %s", target.native(), kept.native()), errno));
  }
}

// SignalsHeld blocks the terminating signals on this thread while it lives; the signal handler of the
// other threads waits for the commit (internal::WaitForPairCommits).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&set, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// PauseForTests is the pause point of `variable` (kPairPauseEnv or kPairPlacedPauseEnv).
void PauseForTests(std::string_view variable) {
  const char* pipe = std::getenv(std::string(variable).c_str());
  if (pipe == nullptr || *pipe == '\0') {
    return;
  }
  UniqueFd out(::open(pipe, O_WRONLY | O_CLOEXEC));
  if (!out) {
    return;
  }
  // A test that stopped listening only loses its pause.
  (void)WriteAll(out.get(), pipe, "paused\n");
  out.Reset();
  UniqueFd in(::open(pipe, O_RDONLY | O_CLOEXEC));
  char buf[64];
  for (ssize_t n = 1; in && n != 0;) {
    n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno != EINTR) {
      break;
    }
  }
}

// Rename puts `from` in place of `to`: over it when `replace` (by a swap of names when the content is not on
// the disk yet, `unflushed`), else only where nothing is.
errors::Status Rename(const fs::path& from, const fs::path& to, bool replace, bool unflushed) {
  const bool moved = !replace   ? internal::MoveInNew(from, to)
                     : unflushed ? internal::ReplaceUnflushed(from, to)
                                 : ::rename(from.c_str(), to.c_str()) == 0;
  if (!moved) {
    return errors::Fail(errors::PathError("rename", text::Sprintf("%s %s", from.native(), to.native()), errno));
  }
  return {};
}

}  // namespace

std::expected<void, AtomicFileWriter::PairFailure> AtomicFileWriter::CommitPair(AtomicFileWriter& first,
                                                                               AtomicFileWriter& second,
                                                                               bool replace) {
  auto fail = [](bool which, errors::Error error) {
    return std::unexpected(PairFailure{.second = which, .error = std::move(error)});
  };
  const fs::path folder = first.path_.parent_path();
  if (second.path_.parent_path() != folder) {
    return fail(true, errors::Newf("%s and %s must lie in one folder", first.path_.native(), second.path_.native()));
  }
  auto first_new = first.Seal();
  if (!first_new) {
    return fail(false, std::move(first_new.error()));
  }
  auto second_new = second.Seal();
  if (!second_new) {
    return fail(true, std::move(second_new.error()));
  }
  struct stat st {};
  if (::stat((folder.empty() ? fs::path(".") : folder).c_str(), &st) != 0) {
    return fail(false, errors::PathError("stat", folder.native(), errno));
  }
  Pair pair{.folder = folder,
            .first = first.path_.filename().native(),
            .second = second.path_.filename().native(),
            .first_kept = KeptName(first.path_.filename().native()),
            .second_kept = KeptName(second.path_.filename().native()),
            .dev = st.st_dev,
            .first_new = *first_new,
            .second_new = *second_new};

  // From the journal on, a terminating signal waits until the pair is settled one way or the other: held
  // on this thread, and waited for by the handler on any other. (Declared in this order, the commit ends
  // before the signals come through.)
  SignalsHeld held;
  if (!internal::EnterPairCommit()) {
    return fail(false, errors::Newf("putting %s in place: the program is ending", first.path_.native()));
  }
  struct Leave {
    ~Leave() { internal::LeavePairCommit(); }
  } leave;

  auto journal = CreateJournal(pair.In(JournalName(pair.first)), folder);
  if (!journal) {
    return fail(false, std::move(journal.error()));
  }
  // Whatever happens from here, the journal leaves the folder as the pair's outcome left it.
  struct Settled {
    const Pair& pair;
    const fs::path& journal;
    bool done = false;
    ~Settled() {
      if (!done) {
        Settle(pair, journal);
      }
    }
  } settled{pair, journal->path};

  const bool durable = first.durability_ != Durability::kVolatile || second.durability_ != Durability::kVolatile;
  if (auto s = WriteAll(journal->fd.get(), journal->path, Encode(pair)); !s) {
    return fail(false, std::move(s.error()));
  }
  if (durable && ::fsync(journal->fd.get()) != 0) {
    return fail(false, errors::PathError("sync", journal->path.native(), errno));
  }
  Kept first_kept = Kept::kNone;
  Kept second_kept = Kept::kNone;
  if (replace) {
    auto kept = Keep(first.path_, pair.In(pair.first_kept));
    if (!kept) {
      return fail(false, std::move(kept.error()));
    }
    first_kept = *kept;
    kept = Keep(second.path_, pair.In(pair.second_kept));
    if (!kept) {
      return fail(true, std::move(kept.error()));
    }
    second_kept = *kept;
  }
  if (durable) {
    if (auto s = internal::SyncDir(folder.empty() ? fs::path(".") : folder); !s) {
      return fail(false, std::move(s.error()));
    }
  }

  // The two renames, one right after the other; the second target's first, so that its failure leaves the
  // first writer as it was.
  if (second_kept == Kept::kMove && ::rename(second.path_.c_str(), pair.In(pair.second_kept).c_str()) != 0) {
    return fail(true, errors::PathError("rename", second.path_.native(), errno));
  }
  if (auto s = Rename(second.temp_, second.path_, replace, !second.data_synced_); !s) {
    return fail(true, std::move(s.error()));
  }
  second.Installed();
  PauseForTests(kPairPauseEnv);
  if (first_kept == Kept::kMove && ::rename(first.path_.c_str(), pair.In(pair.first_kept).c_str()) != 0) {
    return fail(false, errors::PathError("rename", first.path_.native(), errno));
  }
  if (auto s = Rename(first.temp_, first.path_, replace, !first.data_synced_); !s) {
    return fail(false, std::move(s.error()));
  }
  first.Installed();
  PauseForTests(kPairPlacedPauseEnv);

  if (durable) {
    // The pair is in place; a failed flush is reported as the first file's (as a single commit reports
    // it: the second cannot be committed again), and the journal settles nothing more.
    auto synced = internal::SyncDir(folder.empty() ? fs::path(".") : folder);
    settled.done = true;
    Settle(pair, journal->path);
    if (!synced) {
      return fail(false, std::move(synced.error()));
    }
    return {};
  }
  settled.done = true;
  Settle(pair, journal->path);
  return {};
}

std::vector<RecoveredPair> RecoverInterruptedPairs(const fs::path& folder) {
  std::vector<RecoveredPair> out;
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  UniqueDir stream(::opendir(dir.c_str()));
  if (!stream) {
    return out;
  }
  std::vector<std::string> journals;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name(entry->d_name);
    if (name.starts_with('.') && name.size() > 1 + kJournalSuffix.size() + 1 &&
        name.ends_with("." + std::string(kJournalSuffix))) {
      journals.emplace_back(name);
    }
  }
  for (const std::string& name : journals) {
    std::optional<RecoveredPair> settled;
    if (SettleStale(dir / name, folder, &settled) == Stale::kSettled && settled) {
      out.push_back(std::move(*settled));
    }
  }
  return out;
}

}  // namespace quorvane::files
