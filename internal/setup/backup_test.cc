/*
 * Runs CreateBackup on key folders in a temporary directory and judges the result from outside:
 * libarchive reads the archives back, lstat gives modes and times, and GNU tar lists one of them.
 * Tests build keys/acme through the fixture, call CreateBackup, and then either compare what
 * ReadArchive returns with the tree still on disk, or check the error text and that the backup
 * folder is absent or empty. BackupOptions replaces the clock where a test needs a known name, and
 * the opening of files where it needs a failure at a chosen file.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "internal/setup/backup.h"
#include "platform/text/format.h"
#include "test/testing.h"

namespace quorvane::setup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// One entry as the reader gave it, kept in archive order. The mode holds permission bits without
// the file type, the time is in whole seconds, and a folder's bytes stay empty.
struct ReadEntry {
  std::string name;
  bool directory = false;
  unsigned mode = 0;
  std::int64_t mtime = 0;
  std::string bytes;
};

// ReadArchive reads the archive back with libarchive's own tar reader.
std::vector<ReadEntry> ReadArchive(const fs::path& path) {
  std::vector<ReadEntry> out;
  // The gzip filter and the tar format must be enabled on the handle before it is opened, because
  // libarchive recognises nothing that was not asked for.
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Reads the file in blocks of 65536 bytes. ASSERT_* cannot be used in a function that returns a
  // value, so a failed open is recorded with ADD_FAILURE and an empty list goes back.
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  // Any result but ARCHIVE_OK ends the loop, the end of the archive and a damaged header alike. A
  // broken archive therefore shows as a short list, which is why callers compare the whole list or
  // its size.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ReadEntry r{archive_entry_pathname(e), archive_entry_filetype(e) == AE_IFDIR,
                static_cast<unsigned>(archive_entry_perm(e)), archive_entry_mtime(e), ""};
    char buf[4096];
    // One call gives at most 4096 bytes, so the 200000 bytes of big.bin need at least 49 turns.
    // Zero means the end of the entry and a negative number an error; both stop the loop.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(r));
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> Names(const std::vector<ReadEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.name);
  }
  return out;
}

// Uses lstat so that a link would be reported as itself. The mask 07777 keeps the setuid, setgid
// and sticky bits, so a stray one breaks a comparison with 0600.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class BackupTest : public ::testing::Test {
 protected:
  fs::path Keys() const { return dir_.Path() / "keys"; }
  fs::path Profile() const { return Keys() / "acme"; }
  // Replaces a file that exists, which the same-second test uses to change the key between
  // backups. The mode is set after writing because the umask limits the mode a file is created
  // with.
  void WriteFile(const fs::path& p, std::string_view bytes, fs::perms mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, mode);
  }
  // Lists whatever lies in the backup folder, in no fixed order, so a forgotten temporary file
  // would be counted too. A missing folder gives an empty list, where directory_iterator would
  // throw.
  std::vector<fs::path> Archives() const {
    std::vector<fs::path> out;
    if (fs::exists(Keys() / "backup")) {
      for (const auto& e : fs::directory_iterator(Keys() / "backup")) {
        out.push_back(e.path());
      }
    }
    return out;
  }
  test::TempDir dir_;
};

TEST_F(BackupTest, ArchivesTheFolderInWalkOrderAndLeavesOutLinksAndArchive) {
  const std::vector<std::uint8_t> pattern = test::Pattern(200000);
  const std::string big(pattern.begin(), pattern.end());
  WriteFile(Profile() / "signing.pem", "private\n", fs::perms(0600));
  WriteFile(Profile() / "signing.pub", "public\n", fs::perms(0644));
  WriteFile(Profile() / "big.bin", big, fs::perms(0640));
  WriteFile(Profile() / "nested" / "b.txt", "b", fs::perms(0600));
  // Made after b.txt yet expected before it, so the order must come from sorting and not from
  // creation. Being empty, it also checks that a file without data keeps its entry.
  WriteFile(Profile() / "nested" / "a.txt", "", fs::perms(0600));
  // Only the top-level "archive" is left out; this one lies a level deeper and must be packed.
  WriteFile(Profile() / "nested" / "archive" / "kept.pem", "kept", fs::perms(0600));
  WriteFile(Profile() / "archive" / "old" / "signing.pem", "old key", fs::perms(0600));
  // Shares its first letters with the excluded folder, so an exclusion by prefix instead of by
  // whole name would lose it.
  WriteFile(Profile() / "archive.pem", "not the archive folder", fs::perms(0600));
  // Lies outside the keys folder, and both links below lead to it: following either would add an
  // entry that the exact list of names does not allow.
  const fs::path secret = dir_.Write("outside/secret.pem", "someone else's key");
  fs::create_symlink(secret, Profile() / "link.pem");
  fs::create_directory_symlink(secret.parent_path(), Profile() / "linkdir");
  // Opening a pipe for reading blocks until a writer appears, so a walk that opened it would hang
  // here.
  ASSERT_EQ(::mkfifo((Profile() / "pipe").c_str(), 0600), 0);
  fs::permissions(Profile(), fs::perms(0700));

  auto got = CreateBackup(Keys(), "acme");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->parent_path(), Keys() / "backup");
  EXPECT_THAT(got->filename().native(), ::testing::MatchesRegex(R"(quorvane_profile_backup_[0-9]{8}_[0-9]{6}\.tar\.gz)"));
  EXPECT_EQ(ModeOf(*got), 0600u);
  EXPECT_EQ(ModeOf(Keys() / "backup"), 0700u);

  auto entries = ReadArchive(*got);
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"acme", "acme/archive.pem", "acme/big.bin", "acme/nested", "acme/nested/a.txt",
                                      "acme/nested/archive", "acme/nested/archive/kept.pem", "acme/nested/b.txt",
                                      "acme/signing.pem", "acme/signing.pub"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // Entry names start with the profile name, so joined to the keys folder they lead back to the
    // source, which the backup must have left unchanged for this comparison to hold.
    const fs::path on_disk = Keys() / e.name;
    struct stat st {};
    ASSERT_EQ(::lstat(on_disk.c_str(), &st), 0);
    EXPECT_EQ(e.directory, S_ISDIR(st.st_mode));
    EXPECT_EQ(e.mode, st.st_mode & 0777);
    EXPECT_EQ(e.mtime, st.st_mtim.tv_sec);
    if (!e.directory) {
      std::ifstream in(on_disk, std::ios::binary);
      EXPECT_EQ(e.bytes, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }

  // GNU tar reads it the same way, folder names without a trailing "/".
  auto listed = test::Run("/bin/tar", {"-tzf", got->native()});
  ASSERT_EQ(listed.exit_status, 0) << listed.stderr_text;
  EXPECT_THAT(listed.stdout_text, StartsWith("acme\nacme/archive.pem\nacme/big.bin\nacme/nested\n"));
}

TEST_F(BackupTest, EmptyFolderGivesItsOwnEntryOnly) {
  fs::create_directories(Profile());
  auto got = CreateBackup(Keys(), "acme");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto entries = ReadArchive(*got);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "acme");
  EXPECT_TRUE(entries[0].directory);
}

// The profile folder must be looked for before the backup folder is made, or a refused call would
// leave an empty folder behind.
TEST_F(BackupTest, MissingFolderMakesNoBackupFolder) {
  fs::create_directories(Keys());
  auto got = CreateBackup(Keys(), "acme");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "key directory not found: " + Profile().native());
  EXPECT_FALSE(fs::exists(Keys() / "backup"));
}

TEST_F(BackupTest, BackupsInTheSameSecondTakeTheNextNameAndNeverReplaceOne) {
  // An installation over existing keys backs up twice, the old keys and then the new ones, nearly always
  // within one second: each archive must stay, with the keys it was made of.
  BackupOptions same_second;
  const auto at = std::chrono::system_clock::from_time_t(1773483300);  // 2026-03-14 10:15:00 UTC
  same_second.now = [at] { return at; };
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // Archive names use local time, so the expected stamp is converted the same way and the test
  // holds in any time zone.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const std::string base = std::string("quorvane_profile_backup_") + stamp;

  const std::string kNames[] = {base + ".tar.gz", base + "_2.tar.gz", base + "_3.tar.gz"};
  std::vector<fs::path> made;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    SCOPED_TRACE(i);
    // Each backup gets its own key text, so an archive's content later tells which call made it.
    WriteFile(Profile() / "signing.pem", "key " + std::to_string(i) + "\n", fs::perms(0600));
    auto got = CreateBackup(Keys(), "acme", same_second);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->filename(), kNames[i]);
    made.push_back(*got);
  }
  // Read only after all three exist: had a later backup overwritten an earlier one, the earlier
  // path would now hold the wrong key. Entry 0 is the folder "acme" and entry 1 is signing.pem.
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    const auto entries = ReadArchive(made[i]);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].bytes, "key " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(Archives().size(), 3u);
}

TEST_F(BackupTest, FileThatCannotBeReadFailsAndLeavesThePartialArchive) {
  // signing.pem sorts before signing.pub, the file that fails, so one file has already been packed
  // when the error comes and there is partial work to remove.
  WriteFile(Profile() / "signing.pem", "private\n", fs::perms(0600));
  WriteFile(Profile() / "signing.pub", "public\n", fs::perms(0644));
  // Root reads every file whatever its mode, so the failure is injected where the file is opened.
  const struct {
    std::string_view name;
    std::function<int(int, const char*)> open_file;
    std::string_view want;
  } kCases[] = {
      {"open refused",
       [](int dir, const char* name) {
         if (std::string_view(name) == "signing.pub") {
           errno = EACCES;
           return -1;
         }
         return ::openat(dir, name, O_RDONLY | O_CLOEXEC);
       },
       "open %s: permission denied"},
      {"read fails",
       [](int dir, const char* name) {
         // A write-only descriptor of the file opens and passes fstat, then fails to read.
         return ::openat(dir, name, std::string_view(name) == "signing.pub" ? O_WRONLY | O_CLOEXEC
                                                                              : O_RDONLY | O_CLOEXEC);
       },
       "read %s: bad file descriptor"},
  };
  int second = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BackupOptions options;
    options.open_file = c.open_file;
    // Gives each case its own second, 1773483300 and then 1773483301, so the two archives would
    // not compete for one name.
    const auto at = std::chrono::system_clock::from_time_t(1773483300 + second++);
    options.now = [at] { return at; };
    auto got = CreateBackup(Keys(), "acme", options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "backup archive creation failed: " +
                                      text::Sprintf(c.want, (Profile() / "signing.pub").native()));
  }
  // A failed archive leaves nothing behind: no truncated file under an archive's name, no temporary file.
  EXPECT_TRUE(fs::is_empty(Keys() / "backup"));
}

TEST_F(BackupTest, NamesThatAreNotOneFolderAreRefused) {
  fs::create_directories(Keys() / "acme");
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of "a\0b" at three characters; built from a plain C string, the
  // view would end at the NUL and be the valid name "a". "acme/../acme" leads to a folder that
  // exists, so its refusal must rest on the name alone.
  for (std::string_view name :
       {""sv, "."sv, ".."sv, "backup"sv, "acme/../acme"sv, "../keys"sv, "..\\keys"sv, "a\0b"sv}) {
    SCOPED_TRACE(name);
    auto got = CreateBackup(Keys(), name);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("invalid profile name"));
  }
  EXPECT_FALSE(fs::exists(Keys() / "backup"));
}

}  // namespace
}  // namespace quorvane::setup
