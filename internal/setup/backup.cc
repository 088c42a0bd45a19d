// The key backup: a walk of the profile folder through folder descriptors (no path is looked up twice, no
// link is followed), ustar entries streamed into libarchive's gzip writer.
#include "internal/setup/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/setup/tar_header.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "platform/handle/handle.h"
#include "platform/text/format.h"

namespace quorvane::setup {
namespace {

using files::UniqueFd;

using handle::Deleter;
using ArchivePtr = std::unique_ptr<archive, Deleter<archive_write_free>>;

constexpr std::size_t kCopyBuffer = std::size_t{64} << 10;

// ArchiveName is the n-th name of a backup made at `when`: the second's name, then "_2", "_3", ... before
// the ending.
std::string ArchiveName(std::chrono::system_clock::time_point when, int n) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return n == 1 ? text::Sprintf("quorvane_profile_backup_%s.tar.gz", stamp)
                : text::Sprintf("quorvane_profile_backup_%s_%d.tar.gz", stamp, n);
}

// Gzip is libarchive's gzip stream into a file being written, fed raw bytes: the tar framing is ours.
class Gzip {
 public:
  static errors::Result<Gzip> Open(files::AtomicFileWriter& file) {
    ArchivePtr a(archive_write_new());
    if (!a) {
      return errors::Fail("archive_write_new failed");
    }
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK || archive_write_set_format_raw(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &file, nullptr, WriteOut, nullptr) != ARCHIVE_OK) {
      return Failure(a.get(), "opening the gzip stream");
    }
    // The raw format carries one entry: the whole tar stream.
    std::unique_ptr<archive_entry, Deleter<archive_entry_free>> entry(archive_entry_new());
    if (!entry) {
      return errors::Fail("archive_entry_new failed");
    }
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return Failure(a.get(), "starting the gzip stream");
    }
    return Gzip(std::move(a));
  }

  errors::Status Write(const char* data, std::size_t size) {
    while (size > 0) {
      la_ssize_t n = archive_write_data(archive_.get(), data, size);
      if (n <= 0) {
        return Failure(archive_.get(), "writing the archive");
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  // Close flushes the gzip trailer into the file, which stays to be committed.
  errors::Status Close() {
    if (archive_write_close(archive_.get()) != ARCHIVE_OK) {
      return Failure(archive_.get(), "finishing the gzip stream");
    }
    return {};
  }

 private:
  explicit Gzip(ArchivePtr a) : archive_(std::move(a)) {}
  // WriteOut is libarchive's writer: the compressed bytes go to the file, a failure with its own words.
  static la_ssize_t WriteOut(archive* a, void* file, const void* data, size_t size) {
    const std::string_view bytes(static_cast<const char*>(data), size);
    if (auto written = static_cast<files::AtomicFileWriter*>(file)->Write(bytes); !written) {
      archive_set_error(a, EIO, "%s", written.error().Text().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }
  static std::unexpected<errors::Error> Failure(archive* a, std::string_view step) {
    const char* why = archive_error_string(a);
    return errors::Failf("%s: %s", step, why != nullptr ? why : "libarchive failed");
  }
  ArchivePtr archive_;
};

// Walker writes the entries of one profile folder in lexical order.
class Walker {
 public:
  // Entry names are relative to `keys_dir`; messages name the files on disk.
  Walker(Gzip& out, const std::filesystem::path& keys_dir, const BackupOptions& options)
      : out_(out), keys_dir_(keys_dir), options_(options) {}

  errors::Status Folder(int fd, const std::string& name, const struct stat& st, bool top) {
    if (auto header = Header(name, st, true); !header) {
      return header;
    }
    auto names = List(fd, name);
    if (!names) {
      return std::unexpected(std::move(names.error()));
    }
    for (const std::string& child : *names) {
      if (top && child == kBackupArchivedDir) {
        continue;  // older key sets the profile keeps for itself
      }
      const std::string path = name + "/" + child;
      struct stat cst {};
      if (::fstatat(fd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        return errors::Fail(errors::PathError("lstat", OnDisk(path), errno));
      }
      if (S_ISDIR(cst.st_mode)) {
        UniqueFd sub(::openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          return errors::Fail(errors::PathError("open", OnDisk(path), errno));
        }
        if (auto done = Folder(sub.get(), path, cst, false); !done) {
          return done;
        }
      } else if (S_ISREG(cst.st_mode)) {
        if (auto done = File(fd, child, path); !done) {
          return done;
        }
      }
      // Links, pipes, sockets and devices are left out: never followed, never read.
    }
    return {};
  }

 private:
  std::string OnDisk(const std::string& name) const { return (keys_dir_ / name).native(); }

  errors::Status Header(const std::string& name, const struct stat& st, bool directory) {
    auto block = TarHeader({.name = name,
                            .directory = directory,
                            .mode = static_cast<unsigned>(st.st_mode & 0777),
                            .size = directory ? 0 : static_cast<std::uint64_t>(st.st_size),
                            .mtime = st.st_mtim.tv_sec});
    if (!block) {
      return std::unexpected(std::move(block.error()));
    }
    return out_.Write(block->data(), block->size());
  }

  errors::Result<std::vector<std::string>> List(int fd, const std::string& name) const {
    UniqueFd copy(::dup(fd));  // the folder's stream takes this one over
    files::UniqueDir dir(copy ? ::fdopendir(copy.get()) : nullptr);
    if (!dir) {
      return errors::Fail(errors::PathError("opendir", OnDisk(name), errno));
    }
    copy.Release();  // closed with the stream
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) {
          return errors::Fail(errors::PathError("readdir", OnDisk(name), errno));
        }
        break;
      }
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        names.emplace_back(n);
      }
    }
    std::ranges::sort(names);
    return names;
  }

  errors::Status File(int dir_fd, const std::string& child, const std::string& path) {
    UniqueFd fd(options_.open_file
                    ? options_.open_file(dir_fd, child.c_str())
                    : ::openat(dir_fd, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      return errors::Fail(errors::PathError("open", OnDisk(path), errno));
    }
    // The header comes from the file that was opened, so size and content belong together.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return errors::Fail(errors::PathError("fstat", OnDisk(path), errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return errors::Failf("%s: changed into something other than a file while being archived", OnDisk(path));
    }
    if (auto header = Header(path, st, false); !header) {
      return header;
    }
    std::vector<char> buf(kCopyBuffer);
    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
      ssize_t n = ::read(fd.get(), buf.data(), std::min<std::uint64_t>(buf.size(), left));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return errors::Fail(errors::PathError("read", OnDisk(path), errno));
      }
      if (n == 0) {
        return errors::Failf("%s: shrank while being archived", OnDisk(path));
      }
      if (auto w = out_.Write(buf.data(), static_cast<std::size_t>(n)); !w) {
        return w;
      }
      left -= static_cast<std::uint64_t>(n);
    }
    const std::size_t pad = (kTarBlock - static_cast<std::size_t>(st.st_size % kTarBlock)) % kTarBlock;
    static constexpr TarBlock kZeros{};
    return out_.Write(kZeros.data(), pad);
  }

  Gzip& out_;
  const std::filesystem::path& keys_dir_;
  const BackupOptions& options_;
};

}  // namespace

errors::Status CheckProfileName(std::string_view profile) {
  if (!config::IsFolderName(profile) || profile == kBackupDirName) {
    return errors::Failf("invalid profile name %q: it must name one folder of its own below the keys folder",
                         profile);
  }
  return {};
}

std::vector<std::filesystem::path> RemoveBackupLeftovers(const std::filesystem::path& keys_dir) {
  const std::filesystem::path backup_dir = keys_dir / std::string(kBackupDirName);
  std::vector<std::filesystem::path> removed;
  for (const std::string& name : files::RemoveUnheldFiles(backup_dir, [](std::string_view entry) {
         return entry.starts_with(kBackupTempPrefix) && entry.ends_with(".tmp");
       })) {
    removed.push_back(backup_dir / name);
  }
  return removed;
}

errors::Result<std::filesystem::path> CreateBackup(const std::filesystem::path& keys_dir, std::string_view profile,
                                                   const BackupOptions& options) {
  if (auto ok = CheckProfileName(profile); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::filesystem::path source = keys_dir / std::string(profile);
  UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat root_st {};
  if (!root || ::fstat(root.get(), &root_st) != 0) {
    return errors::Failf("key directory not found: %s", source.native());
  }
  const std::filesystem::path backup_dir = keys_dir / std::string(kBackupDirName);
  if (auto made = files::MkdirAll(backup_dir, kKeyDirMode); !made) {
    return errors::FailWrap(std::move(made.error()), "failed to create backup directory");
  }
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  // The archive is written under a temporary name (files::TempFileName of its first name) and takes its own
  // only once complete, so that no truncated archive (a full disk, a kill) ever looks like a backup of the
  // keys; a failed one goes. The temporary file is locked while it is written: one that nobody holds, a copy
  // of private keys left by a killed backup, is removed by the next writer (RemoveBackupLeftovers).
  auto file = files::AtomicFileWriter::Create(backup_dir / ArchiveName(now, 1), kBackupFileMode);
  if (!file) {
    return errors::FailWrap(std::move(file.error()), "failed to create backup file");
  }

  auto written = [&]() -> errors::Status {
    auto gz = Gzip::Open(*file);
    if (!gz) {
      return std::unexpected(std::move(gz.error()));
    }
    Walker walker(*gz, keys_dir, options);
    if (auto walked = walker.Folder(root.get(), std::string(profile), root_st, true); !walked) {
      return walked;
    }
    static constexpr std::array<char, 2 * kTarBlock> kEnd{};
    if (auto end = gz->Write(kEnd.data(), kEnd.size()); !end) {
      return end;
    }
    return gz->Close();
  }();
  if (!written) {
    return errors::FailWrap(std::move(written.error()), "backup archive creation failed");
  }
  // An archive is never replaced: a second backup within one second (an installation over existing keys
  // makes two, a sync pass one per grant) takes the next free name instead of failing.
  std::filesystem::path target;
  for (int n = 1;; ++n) {
    target = backup_dir / ArchiveName(now, n);
    file->Retarget(target);
    auto placed = file->CommitNew();
    if (placed) {
      break;
    }
    const auto* cause = errors::Find<errors::SystemError>(placed.error());
    if (cause == nullptr || cause->code != EEXIST) {
      return errors::FailWrap(std::move(placed.error()), "failed to create backup file");
    }
  }
  return target;
}

}  // namespace quorvane::setup
