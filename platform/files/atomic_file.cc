#include "platform/files/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files/atomic_internal.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/parallel/each_at_once.h"
#include "platform/text/format.h"

namespace quorvane::files {

namespace internal {

namespace fs = std::filesystem;

// Randomness keeps concurrent writers from colliding.
std::uint32_t RandomNumber() {
  std::uint32_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) {
    return n;
  }
  static std::atomic<std::uint32_t> counter{0};
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(ticks) ^ (static_cast<std::uint32_t>(::getpid()) << 16) ^ counter++;
}

// Every lock of the home's writers is held by the kernel: a killed holder never keeps it.
bool Held(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return false;
  }
  return errno == EWOULDBLOCK;
}

errors::Status SyncDir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return errors::Fail(errors::PathError("open", dir.native(), errno));
  }
  // File systems that cannot sync a directory say EINVAL.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return errors::Fail(errors::PathError("sync", dir.native(), errno));
  }
  return {};
}

// File systems without a no-replace rename get a hard link and the removal of the temporary name, which is
// as exclusive.
bool MoveInNew(const fs::path& temp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    return false;
  }
  ::unlink(temp.c_str());
  return true;
}

std::string TempNamePrefix(std::string_view name) {
  constexpr std::size_t kLongestTail = std::string_view(".4294967295.tmp").size();
  std::size_t keep = std::min(name.size(), kMaxFileName - 1 - kLongestTail);
  // A cut never splits a UTF-8 sequence: the name stays valid text wherever it is shown.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return "." + std::string(name.substr(0, keep)) + ".";
}

// SwapIn replaces the regular file `path` with `temp` by a swap of the two names, which leaves the old file
// under the temporary name (`swapped` set) for the caller to remove; anything else at `path`, or nothing, is
// replaced by a rename. A rename over a file makes the file system free the old one inside the call, some
// write the whole new file out there as well; a swap does neither, and the old file can go later, or from
// another thread.
bool SwapIn(const fs::path& temp, const fs::path& path, bool& swapped) {
  swapped = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      swapped = true;
      return true;
    }
    // Something else took the target's place in between: swap back and let rename judge.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
      return false;
    }
  }
  return ::rename(temp.c_str(), path.c_str()) == 0;
}

bool ReplaceUnflushed(const fs::path& temp, const fs::path& path) {
  bool swapped = false;
  if (!SwapIn(temp, path, swapped)) {
    return false;
  }
  if (swapped) {
    ::unlink(temp.c_str());  // a failure leaves the old file to the next sweep
  }
  return true;
}

// The pair commits in progress, counted, and a bit the signal handler sets once it has begun to end the
// process: from then on no commit starts, and the handler starts only once none is in progress.
constexpr unsigned kEnding = 1u << 31;
std::atomic<unsigned> g_pair_commits{0};

bool EnterPairCommit() {
  unsigned now = g_pair_commits.load();
  do {
    if ((now & kEnding) != 0) {
      return false;
    }
  } while (!g_pair_commits.compare_exchange_weak(now, now + 1));
  return true;
}

void LeavePairCommit() { g_pair_commits.fetch_sub(1); }

void WaitForPairCommits() {
  for (;;) {
    unsigned now = g_pair_commits.load();
    if ((now & kEnding) != 0 || (now == 0 && g_pair_commits.compare_exchange_strong(now, kEnding))) {
      return;
    }
    const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;
using internal::Held;
using internal::MoveInNew;
using internal::RandomNumber;
using internal::ReplaceUnflushed;
using internal::SwapIn;
using internal::SyncDir;
using internal::TempNamePrefix;

constexpr int kMaxNameTries = 10000;

// Temporary files in progress, for the signal handler that removes them: a slot is free (0), being filled
// or emptied (1), or names a file (2). The handler may run on any thread at any moment, so it reads only
// slots that are whole, and a path is filled in before its slot says so.
constexpr int kSlotFree = 0;
constexpr int kSlotBusy = 1;
constexpr int kSlotInUse = 2;
struct TempSlot {
  std::atomic<int> state{kSlotFree};
  char path[PATH_MAX];
};
TempSlot g_temp_slots[64];

int RegisterTemp(const fs::path& temp) {
  const std::string& name = temp.native();
  if (name.size() >= PATH_MAX) {
    return -1;
  }
  for (int i = 0; i < static_cast<int>(std::size(g_temp_slots)); ++i) {
    int expected = kSlotFree;
    if (g_temp_slots[i].state.compare_exchange_strong(expected, kSlotBusy)) {
      std::copy(name.begin(), name.end(), g_temp_slots[i].path);
      g_temp_slots[i].path[name.size()] = '\0';
      g_temp_slots[i].state.store(kSlotInUse);
      return i;
    }
  }
  return -1;  // more files at once than slots: those are left to the next run's sweep
}

void UnregisterTemp(int slot) {
  if (slot >= 0) {
    g_temp_slots[slot].state.store(kSlotFree);
  }
}

extern "C" void RemoveTempsAndDie(int sig) {
  // A pair of files being put in place goes in whole first: the process then ends with the new pair.
  internal::WaitForPairCommits();
  for (TempSlot& slot : g_temp_slots) {
    if (slot.state.load() == kSlotInUse) {
      ::unlink(slot.path);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// CreateTemp makes the temporary file beside `path`. It is created with the final permission bits (the
// umask can only narrow them) and then set to exactly `mode`, before any data is in it, so a file meant
// for the owner alone is never readable by others. It is locked before it is used: a sweep that found it
// in the instant between its creation and the lock has removed it, and another name is taken.
errors::Result<UniqueFd> CreateTemp(const fs::path& path, mode_t mode, fs::path& temp, int& slot) {
  for (int i = 0;; ++i) {
    temp = path.parent_path() / TempFileName(path.filename().native(), RandomNumber());
    // Known to the signal handler before it exists, so that no moment leaves it behind.
    slot = RegisterTemp(temp);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777));
    if (fd) {
      struct stat st {};
      while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      if (::fstat(fd.get(), &st) == 0 && st.st_nlink == 0 && i + 1 < kMaxNameTries) {
        UnregisterTemp(std::exchange(slot, -1));
        continue;
      }
      return fd;
    }
    const int err = errno;
    UnregisterTemp(std::exchange(slot, -1));
    if ((err == EEXIST && i + 1 < kMaxNameTries) || err == EINTR) {
      continue;
    }
    return errors::Fail(errors::PathError("open", temp.native(), err));
  }
}


}  // namespace

std::string TempFileName(std::string_view name, std::uint32_t number) {
  return TempNamePrefix(name) + std::to_string(number) + ".tmp";
}

namespace {

// TempPrefixOf is the name prefix (TempNamePrefix of the file it was to replace) of a temporary file's name
// ".<name>.<number>.tmp", or nothing when `entry` is no such name.
std::optional<std::string_view> TempPrefixOf(std::string_view entry) {
  constexpr std::string_view kTail = ".tmp";
  if (!entry.starts_with('.') || !entry.ends_with(kTail)) {
    return std::nullopt;
  }
  // The number is the part after the last dot, the prefix all before it.
  const std::string_view rest = entry.substr(0, entry.size() - kTail.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  const std::string_view number = rest.substr(dot + 1);
  if (number.empty() || number.size() > 10 ||
      !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return rest.substr(0, dot + 1);
}

}  // namespace

bool IsTempFileOf(std::string_view entry, std::string_view name) {
  const std::optional<std::string_view> prefix = TempPrefixOf(entry);
  return prefix && *prefix == TempNamePrefix(name);
}

std::vector<std::string> RemoveUnheldFiles(const fs::path& folder,
                                           const std::function<bool(std::string_view name)>& matches) {
  std::vector<std::string> removed;
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  UniqueDir stream(::opendir(dir.c_str()));
  if (!stream) {
    return removed;
  }
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view entry_name(entry->d_name);
    if (!matches(entry_name)) {
      continue;
    }
    const fs::path candidate = dir / entry_name;
    UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || Held(fd.get())) {
      continue;
    }
    if (::unlink(candidate.c_str()) == 0) {
      removed.emplace_back(entry_name);
    }
  }
  std::ranges::sort(removed);
  return removed;
}

std::vector<std::string> RemoveStaleTempFiles(const fs::path& folder, std::string_view name) {
  return RemoveUnheldFiles(folder, [name](std::string_view entry) { return IsTempFileOf(entry, name); });
}

std::vector<std::string> RemoveStaleTempFilesOf(const fs::path& folder, std::span<const std::string> names) {
  std::unordered_set<std::string> prefixes;
  for (const std::string& name : names) {
    prefixes.insert(TempNamePrefix(name));
  }
  return RemoveUnheldFiles(folder, [&prefixes](std::string_view entry) {
    const std::optional<std::string_view> prefix = TempPrefixOf(entry);
    return prefix && prefixes.contains(std::string(*prefix));
  });
}

errors::Status RemoveTempFilesOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = RemoveTempsAndDie;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start (SIGHUP under nohup, SIGINT in a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return errors::Fail(errors::Newf("installing signal handlers: %s", errors::ErrnoText(errno)));
    }
  }
  return {};
}

errors::Result<AtomicFileWriter> AtomicFileWriter::Create(const fs::path& path, mode_t mode,
                                                          Durability durability) {
  if (path.filename().empty()) {
    return errors::Fail(errors::PathError("open", path.native(), EISDIR));
  }
  fs::path temp_path;
  int slot = -1;
  auto fd = CreateTemp(path, mode, temp_path, slot);
  if (!fd) {
    return errors::Fail(std::move(fd.error()));
  }
  AtomicFileWriter writer(path, std::move(temp_path), std::move(*fd), durability);
  writer.slot_ = slot;
  if (::fchmod(writer.fd_.get(), mode & 07777) != 0) {
    return errors::Fail(errors::PathError("chmod", writer.temp_.native(), errno));
  }
  return writer;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      durability_(other.durability_),
      data_synced_(other.data_synced_),
      folder_left_(other.folder_left_),
      committed_(std::exchange(other.committed_, true)),
      sealed_(other.sealed_),
      inode_(other.inode_),
      slot_(std::exchange(other.slot_, -1)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    durability_ = other.durability_;
    data_synced_ = other.data_synced_;
    folder_left_ = other.folder_left_;
    committed_ = std::exchange(other.committed_, true);
    sealed_ = other.sealed_;
    inode_ = other.inode_;
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Discard() {
  fd_.Reset();
  if (!committed_) {
    ::unlink(temp_.c_str());
    committed_ = true;
  }
  UnregisterTemp(std::exchange(slot_, -1));
}

errors::Status AtomicFileWriter::Write(std::string_view data) {
  if (!fd_ || sealed_) {
    return errors::Fail(errors::PathError("write", temp_.native(), EBADF));
  }
  return WriteAll(fd_.get(), temp_, data);
}

errors::Status AtomicFileWriter::Write(std::span<const std::uint8_t> data) {
  return Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

errors::Status AtomicFileWriter::Commit() { return Finish(true); }

errors::Status AtomicFileWriter::CommitNew() { return Finish(false); }

errors::Status AtomicFileWriter::Finish(bool replace) {
  if (!sealed_) {
    if (auto sealed = Seal(); !sealed) {
      return errors::Fail(std::move(sealed.error()));
    }
  }
  const std::string& temp_name = temp_.native();
  if (committed_) {
    return errors::Fail(errors::PathError("rename", text::Sprintf("%s %s", temp_name, path_.native()), EBADF));
  }
  bool swapped = false;
  const bool moved = !replace                    ? MoveInNew(temp_, path_)
                     : swapped_out_ != nullptr ? SwapIn(temp_, path_, swapped)
                     : data_synced_            ? ::rename(temp_.c_str(), path_.c_str()) == 0
                                               : ReplaceUnflushed(temp_, path_);
  if (!moved) {
    int err = errno;
    return errors::Fail(errors::PathError("rename", text::Sprintf("%s %s", temp_name, path_.native()), err));
  }
  committed_ = true;
  UnregisterTemp(std::exchange(slot_, -1));  // only now: a signal before the rename still removes the file
  if (swapped) {
    *swapped_out_ = temp_;
  }
  if (durability_ == Durability::kVolatile || folder_left_) {
    return {};
  }
  return SyncDir(path_.has_parent_path() ? path_.parent_path() : fs::path("."));
}

errors::Result<ino_t> AtomicFileWriter::Seal() {
  if (sealed_) {
    return inode_;
  }
  if (!fd_) {
    return errors::Fail(errors::PathError("close", temp_.native(), EBADF));
  }
  const std::string& temp_name = temp_.native();
  if (durability_ == Durability::kSynced && !data_synced_) {
    if (::fsync(fd_.get()) != 0) {
      return errors::Fail(errors::PathError("sync", temp_name, errno));
    }
    data_synced_ = true;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    return errors::Fail(errors::PathError("stat", temp_name, errno));
  }
  // Linux closes the descriptor even when close reports EINTR; only real errors count.
  if (fd_.Close() != 0 && errno != EINTR) {
    return errors::Fail(errors::PathError("close", temp_name, errno));
  }
  sealed_ = true;
  inode_ = st.st_ino;
  return st.st_ino;
}

void AtomicFileWriter::Installed() {
  committed_ = true;
  UnregisterTemp(std::exchange(slot_, -1));
}

errors::Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) {
    return errors::Fail(std::move(writer.error()));
  }
  if (auto written = writer->Write(data); !written) {
    return written;
  }
  return writer->Commit();
}

errors::Status WriteNewFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) {
    return errors::Fail(std::move(writer.error()));
  }
  if (auto written = writer->Write(data); !written) {
    return written;
  }
  return writer->CommitNew();
}

errors::Status AtomicFileBatch::Add(const fs::path& path, std::string_view data, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode, AtomicFileWriter::Durability::kSynced);
  if (!writer) {
    return errors::Fail(std::move(writer.error()));
  }
  if (auto written = writer->Write(data); !written) {
    return written;
  }
  // Only starts the write-back, so that it runs while the next files are made; Commit's fsync is what
  // counts, and it reports any failure.
  (void)::sync_file_range(writer->fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  {
    const std::lock_guard lock(mu_);
    files_.push_back(std::move(*writer));
  }
  Step();
  return {};
}

std::size_t AtomicFileBatch::size() const {
  const std::lock_guard lock(mu_);
  return files_.size();
}

namespace {

// The flushes wait for the disk and the file system's journal, not for a core: waiting together, many share
// one commit of the journal instead of taking turns (a batch of 256 sidecars: 40-60 ms from 64 threads against
// 65-130 ms from 8).
constexpr std::size_t kFlushThreads = 64;
// The removals of replaced files take the file system's locks in turn; a few threads are enough to keep it busy.
constexpr std::size_t kRemovalThreads = 8;

}  // namespace

AtomicFileBatch::~AtomicFileBatch() { WaitForRemovals(); }

void AtomicFileBatch::WaitForRemovals() {
  if (remover_.joinable()) {
    remover_.join();
  }
}

// RemoveLater removes the files a Commit swapped out on a thread of their own, so that the caller goes on (signs
// the next files) meanwhile; the removals of the Commit before are waited for first, so that only one such
// thread runs.
void AtomicFileBatch::RemoveLater(std::vector<fs::path> old_files) {
  std::erase_if(old_files, [](const fs::path& p) { return p.empty(); });
  WaitForRemovals();
  if (old_files.empty()) {
    return;
  }
  const auto remove = [](const std::vector<fs::path>& paths) {
    parallel::EachAtOnce(paths.size(), kRemovalThreads, [&](std::size_t i) {
      ::unlink(paths[i].c_str());  // a failure leaves the old file to the next sweep
    });
  };
  auto paths = std::make_shared<const std::vector<fs::path>>(std::move(old_files));
  try {
    remover_ = std::jthread([remove, paths] { remove(*paths); });
  } catch (const std::system_error&) {
    remove(*paths);  // no thread to be had: they go now
  }
}

std::vector<AtomicFileBatch::Committed> AtomicFileBatch::Commit() {
  std::vector<AtomicFileWriter> files;  // those added until now; later Adds wait for the next Commit
  {
    const std::lock_guard lock(mu_);
    files.swap(files_);
  }
  std::vector<errors::Status> out(files.size());
  // Every file's content reaches the disk before any target is replaced.
  parallel::EachAtOnce(files.size(), kFlushThreads, [&](std::size_t i) {
    AtomicFileWriter& file = files[i];
    if (::fsync(file.fd_.get()) != 0) {
      out[i] = errors::Fail(errors::PathError("sync", file.temp_.native(), errno));
      file.Discard();
    }
    Step();
  });
  // The renames go one after another: in one folder they take its lock in turn anyway, and threads waiting
  // for it made the whole slower (0.75 s against 1.0 s for a thousand replaced files). A file that replaces
  // one swaps names with it, and the old files, each under a temporary name now, are removed afterwards from
  // a few threads once the folders are flushed, while the caller goes on (RemoveLater): freeing a file takes the
  // file system longer than the swap (a thousand replaced files: 0.12 s against 0.4 s and more for renames over
  // them). A run killed before they are gone leaves old files under temporary names, which the next sweep
  // removes.
  std::vector<fs::path> swapped_out(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!out[i]) {
      continue;
    }
    AtomicFileWriter& file = files[i];
    file.data_synced_ = true;  // above
    file.folder_left_ = true;  // below, once for all
    file.swapped_out_ = &swapped_out[i];
    out[i] = file.Commit();
    file.swapped_out_ = nullptr;
    Step();
  }
  const auto folder_of = [](const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); };
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (fs::path folder = folder_of(files[i].path_); out[i] && std::ranges::find(folders, folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  for (const fs::path& folder : folders) {
    if (auto s = SyncDir(folder); !s) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (out[i] && folder_of(files[i].path_) == folder) {
          out[i] = errors::Fail(s.error());
        }
      }
    }
    Step();
  }
  RemoveLater(std::move(swapped_out));
  std::vector<Committed> committed;
  committed.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    committed.push_back({.path = std::move(files[i].path_), .status = std::move(out[i])});
  }
  return committed;
}

}  // namespace quorvane::files
