/*
 * Tests whole-file replacement on real files in a temporary directory. Some tests call the
 * one-step functions, others drive AtomicFileWriter through Create, Write and Commit to look at
 * the target in between. They compare the target's bytes and mode, and list the directory to catch
 * a leftover temporary file. The last one kills a writing child process to show that an
 * interrupted write leaves no mixture.
 */
#include "internal/config/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/testing.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Sets the umask for one scope. The umask belongs to the whole process, so the destructor puts the
// old one back even when a failed ASSERT leaves the test early; otherwise later tests would run
// under it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string Text(std::size_t size) {
  auto bytes = test::Pattern(size);
  return std::string(bytes.begin(), bytes.end());
}

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(WriteFileAtomicTest, WritesExactlyTheBytesAndLeavesNothingElse) {
  const fs::path target = dir_.Path() / "config.json";
  // The sizes run from empty to just over 1 MiB (1048583 bytes) and then down to 3, so a write
  // that reused the old file without shortening it would leave a visible tail.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(1 << 20) + 7}, std::size_t{3}}) {
    SCOPED_TRACE(size);
    const std::string data = Text(size);
    ASSERT_TRUE(WriteFileAtomic(target, data, 0600).has_value());
    EXPECT_TRUE(dir_.Read("config.json") == data);
    EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("config.json"));
  }
}

TEST_F(WriteFileAtomicTest, FinishedFileHasExactlyTheMode) {
  const struct {
    std::string_view name;
    bool existing;  // the target was there before, with mode 0644
    mode_t umask;
    mode_t mode;
  } kCases[] = {
      {"existing 0644 made private, umask 0", true, 0, 0600},
      {"new private file, umask 0", false, 0, 0600},
      {"umask does not narrow a public file", false, 077, 0644},
      {"existing file widened to 0644 under umask 022", true, 022, 0644},
      {"odd mode kept as given", true, 0, 0640},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.Path() / "state.json";
    // Each case starts without a target, or the mode left by the case before would carry over.
    fs::remove(target);
    if (c.existing) {
      dir_.Write("state.json", "old");
      // The starting mode is set explicitly, since the mode of a newly created file would depend
      // on the umask.
      fs::permissions(target, static_cast<fs::perms>(0644));
    }
    // With umask 077 and mode 0644 the temporary file is opened as 0600; only the fchmod in Create
    // brings it to 0644.
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(WriteFileAtomic(target, "new", c.mode).has_value());
    EXPECT_EQ(test::FileMode(target), c.mode);
    EXPECT_EQ(dir_.Read("state.json"), "new");
  }
}

TEST_F(WriteFileAtomicTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A non-empty directory cannot be replaced by a file: the rename step fails.
  const fs::path target = dir_.Path() / "config.json";
  dir_.Write("config.json/keep", "kept");
  auto done = WriteFileAtomic(target, "new content", 0600);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Text(),
              MatchesRegex("rename " + dir_.Path().native() + "/\\.config\\.json\\.[0-9]+\\.tmp " +
                           target.native() + ": is a directory"));
  EXPECT_EQ(done.error().Cause(), nullptr);  // the step's own error, unwrapped
  // The writer's destructor has removed the temporary file by the time the error is returned.
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("config.json"));
  EXPECT_EQ(dir_.Read("config.json/keep"), "kept");
}

// The parent directory is missing and is not created on the way, so opening the temporary file
// fails with ENOENT. No writer exists at that point, and the test directory stays empty.
TEST_F(WriteFileAtomicTest, FailedCreationLeavesNothing) {
  const fs::path target = dir_.Path() / "missing" / "config.json";
  auto done = WriteFileAtomic(target, "x", 0600);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Text(),
              MatchesRegex("open " + dir_.Path().native() +
                           "/missing/\\.config\\.json\\.[0-9]+\\.tmp: no such file or directory"));
  EXPECT_TRUE(errors::IsNotExist(done.error()));
  EXPECT_TRUE(test::DirNames(dir_.Path()).empty());
}

TEST_F(WriteFileAtomicTest, WriterInPiecesReplacesOnlyAtCommit) {
  ScopedUmask mask(022);
  const fs::path target = dir_.Path() / "doc.bin";
  dir_.Write("doc.bin", "old");
  const std::string data = Text((3 << 20) + 5);
  auto writer = AtomicFileWriter::Create(target, 0600);
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  // The data goes out in four pieces, three of 1 MiB and a last one of 5 bytes, which substr cuts
  // to what is left.
  for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
    ASSERT_TRUE(writer->Write(std::string_view(data).substr(at, 1 << 20)).has_value());
    EXPECT_EQ(dir_.Read("doc.bin"), "old");
  }
  ASSERT_TRUE(writer->Commit().has_value());
  EXPECT_TRUE(dir_.Read("doc.bin") == data);
  EXPECT_EQ(test::FileMode(target), 0600u);
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("doc.bin"));
}

// The durability changes only what is flushed: kSynced flushes the file and its directory,
// kUnsynced the directory alone, kVolatile neither. Content, mode and cleanup must come out the
// same for all three.
TEST_F(WriteFileAtomicTest, EveryDurabilityReplacesWholeWithTheMode) {
  ScopedUmask mask(077);
  for (const auto durability : {AtomicFileWriter::Durability::kSynced, AtomicFileWriter::Durability::kUnsynced,
                                AtomicFileWriter::Durability::kVolatile}) {
    SCOPED_TRACE(static_cast<int>(durability));
    const fs::path target = dir_.Path() / "copy.vrfy";
    dir_.Write("copy.vrfy", "old");
    auto writer = AtomicFileWriter::Create(target, 0644, durability);
    ASSERT_TRUE(writer.has_value()) << writer.error().Text();
    ASSERT_TRUE(writer->Write("new content").has_value());
    EXPECT_EQ(dir_.Read("copy.vrfy"), "old");
    ASSERT_TRUE(writer->Commit().has_value());
    EXPECT_EQ(dir_.Read("copy.vrfy"), "new content");
    EXPECT_EQ(test::FileMode(target), 0644u);
    EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("copy.vrfy"));
  }
}

TEST_F(WriteFileAtomicTest, WriterDroppedWithoutCommitLeavesTargetAndNoTemporaryFile) {
  const fs::path target = dir_.Path() / "doc.bin";
  dir_.Write("doc.bin", "old");
  {
    auto writer = AtomicFileWriter::Create(target, 0644);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->Write("half of it").has_value());
    // The move hands over the duty to remove the temporary file by marking the source as
    // committed, so only the destructor of moved unlinks it.
    AtomicFileWriter moved = std::move(*writer);  // the moved-from writer must not remove anything
  }
  EXPECT_EQ(dir_.Read("doc.bin"), "old");
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("doc.bin"));
}

TEST_F(WriteFileAtomicTest, NewFileNeverReplacesOneThatIsThere) {
  ScopedUmask mask(022);
  const fs::path target = dir_.Path() / "gx-key.pem";
  ASSERT_TRUE(WriteNewFileAtomic(target, "first", 0600).has_value());
  EXPECT_EQ(dir_.Read("gx-key.pem"), "first");
  EXPECT_EQ(test::FileMode(target), 0600u);
  // CommitNew refuses at the final rename, after the temporary file has been fully written, so
  // this also checks that the file is cleaned up.
  auto second = WriteNewFileAtomic(target, "second", 0600);
  ASSERT_FALSE(second.has_value());
  const auto* sys = errors::Find<errors::SystemError>(second.error());
  ASSERT_NE(sys, nullptr) << second.error().Text();
  EXPECT_EQ(sys->code, EEXIST);
  EXPECT_EQ(dir_.Read("gx-key.pem"), "first");
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("gx-key.pem"));
}

TEST_F(WriteFileAtomicTest, WriterKilledMidWayLeavesOldFileWhole) {
  // The writer dies at some point of writing 64 MiB; whenever that is, the target holds the old bytes or
  // the new ones, never a mixture, and the temporary file it leaves was never open to others.
  ScopedUmask mask(0);
  const fs::path target = dir_.Path() / "config.json";
  const std::string old_data = Text(1000);
  dir_.Write("config.json", old_data);
  const std::string new_data = Text(64 << 20);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child at once, so the test's destructors and the exit handlers do not run a
    // second time in the forked copy.
    _exit(WriteFileAtomic(target, new_data, 0600).has_value() ? 0 : 1);
  }
  bool saw_temp = false;
  // Polls until the temporary file shows up, which means the child is in the middle of its work,
  // or until the child has ended.
  while (!saw_temp) {
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      if (entry.path().extension() == ".tmp") {
        struct stat st{};
        // The child may rename the file between the listing and this call; stat then fails and the
        // search goes on.
        if (::stat(entry.path().c_str(), &st) == 0) {
          EXPECT_EQ(st.st_mode & 077, 0u) << "temporary file open to others";
          saw_temp = true;
        }
      }
    }
    // WNOHANG returns 0 while the child is running, so this does not block; a match means the
    // child has been reaped.
    if (int status = 0; !saw_temp && ::waitpid(child, &status, WNOHANG) == child) {
      child = -1;  // finished before we looked
      break;
    }
  }
  // A reaped child must not be signalled: its pid may be in use again, and kill with -1 would
  // reach every process the user may signal.
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  const std::string got = dir_.Read("config.json");
  EXPECT_TRUE(got == old_data || got == new_data) << "mixed content of " << got.size() << " bytes";
  // The mode must agree with the content: 0600 arrives only together with the new bytes. This
  // relies on dir_.Write giving the old file some other mode under umask 0.
  EXPECT_EQ(test::FileMode(target) == 0600, got == new_data);
}

}  // namespace
}  // namespace quorvane::config
