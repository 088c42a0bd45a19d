#include "platform/files/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/parallel/each_at_once.h"
#include "test/testing.h"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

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
    fs::remove(target);
    if (c.existing) {
      dir_.Write("state.json", "old");
      fs::permissions(target, static_cast<fs::perms>(0644));
    }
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
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("config.json"));
  EXPECT_EQ(dir_.Read("config.json/keep"), "kept");
}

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
  for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
    ASSERT_TRUE(writer->Write(std::string_view(data).substr(at, 1 << 20)).has_value());
    EXPECT_EQ(dir_.Read("doc.bin"), "old");
  }
  ASSERT_TRUE(writer->Commit().has_value());
  EXPECT_TRUE(dir_.Read("doc.bin") == data);
  EXPECT_EQ(test::FileMode(target), 0600u);
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("doc.bin"));
}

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

// A file whose content is not flushed takes its target's place as a plain rename would: a regular file, a
// link (never what it points to) and another name of the old file each end as rename leaves them, and a
// folder in the way fails the commit and stays.
TEST_F(WriteFileAtomicTest, AnUnflushedFileReplacesItsTargetAsARenameWould) {
  for (const auto durability : {AtomicFileWriter::Durability::kUnsynced, AtomicFileWriter::Durability::kVolatile}) {
    SCOPED_TRACE(static_cast<int>(durability));
    dir_.Write("out/plain", "old plain");
    dir_.Write("out/linked", "old linked");
    fs::create_hard_link(dir_.Path() / "out/linked", dir_.Path() / "other-name");
    dir_.Write("elsewhere", "pointed to");
    fs::create_symlink(dir_.Path() / "elsewhere", dir_.Path() / "out/link");
    dir_.Write("out/folder/inside", "kept");
    for (const char* name : {"plain", "linked", "link", "folder"}) {
      SCOPED_TRACE(name);
      auto writer = AtomicFileWriter::Create(dir_.Path() / "out" / name, 0600, durability);
      ASSERT_TRUE(writer.has_value()) << writer.error().Text();
      ASSERT_TRUE(writer->Write(std::string("new ") + name).has_value());
      const auto committed = writer->Commit();
      if (std::string_view(name) == "folder") {
        ASSERT_FALSE(committed.has_value());
        EXPECT_THAT(committed.error().Text(), MatchesRegex("rename .*/out/\\.folder\\.[0-9]+\\.tmp .*/out/folder: .*"));
        continue;
      }
      ASSERT_TRUE(committed.has_value()) << committed.error().Text();
      EXPECT_EQ(dir_.Read(std::string("out/") + name), std::string("new ") + name);
      EXPECT_FALSE(fs::is_symlink(dir_.Path() / "out" / name));
    }
    EXPECT_EQ(dir_.Read("other-name"), "old linked");
    EXPECT_EQ(dir_.Read("elsewhere"), "pointed to");
    EXPECT_EQ(dir_.Read("out/folder/inside"), "kept");
    EXPECT_THAT(test::DirNames(dir_.Path() / "out"), ElementsAre("folder", "link", "linked", "plain"));
    fs::remove_all(dir_.Path() / "out");
    fs::remove(dir_.Path() / "other-name");
  }
}

TEST_F(WriteFileAtomicTest, WriterDroppedWithoutCommitLeavesTargetAndNoTemporaryFile) {
  const fs::path target = dir_.Path() / "doc.bin";
  dir_.Write("doc.bin", "old");
  {
    auto writer = AtomicFileWriter::Create(target, 0644);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->Write("half of it").has_value());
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
    _exit(WriteFileAtomic(target, new_data, 0600).has_value() ? 0 : 1);
  }
  bool saw_temp = false;
  while (!saw_temp) {
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      if (entry.path().extension() == ".tmp") {
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) == 0) {
          EXPECT_EQ(st.st_mode & 077, 0u) << "temporary file open to others";
          saw_temp = true;
        }
      }
    }
    if (int status = 0; !saw_temp && ::waitpid(child, &status, WNOHANG) == child) {
      child = -1;  // finished before we looked
      break;
    }
  }
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  const std::string got = dir_.Read("config.json");
  EXPECT_TRUE(got == old_data || got == new_data) << "mixed content of " << got.size() << " bytes";
  EXPECT_EQ(test::FileMode(target) == 0600, got == new_data);
}

// Every legal name has a legal temporary name, which starts with its whole name when that fits and with a
// cut that never splits a character when it does not.
TEST(TempFileNameTest, StaysWithinTheLimitForEveryLegalName) {
  const std::string e_acute = "\xC3\xA9";
  const struct {
    std::string name;
    std::string kept;  // the part of the name the temporary name starts with
  } kCases[] = {
      {"config.json", "config.json"},
      {std::string(239, 'a'), std::string(239, 'a')},
      {std::string(240, 'a'), std::string(239, 'a')},
      {std::string(255, 'a'), std::string(239, 'a')},
      {std::string(238, 'a') + e_acute + "z", std::string(238, 'a')},  // the cut would fall inside the é
      {std::string(237, 'a') + e_acute + "z", std::string(237, 'a') + e_acute},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name.size());
    for (std::uint32_t number : {0u, 4294967295u}) {
      const std::string temp = TempFileName(c.name, number);
      EXPECT_LE(temp.size(), kMaxFileName);
      EXPECT_EQ(temp, "." + c.kept + "." + std::to_string(number) + ".tmp");
    }
  }
}

TEST_F(WriteFileAtomicTest, NamesUpToTheLimitAreWritten) {
  for (std::size_t size : {std::size_t{237}, std::size_t{240}, std::size_t{250}, std::size_t{255}}) {
    SCOPED_TRACE(size);
    const std::string name(size, 'n');
    ASSERT_TRUE(WriteFileAtomic(dir_.Path() / name, "content", 0644).has_value());
    EXPECT_EQ(dir_.Read(name), "content");
    fs::remove(dir_.Path() / name);
  }
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre());
}

// A temporary file that no writer holds is a killed run's: the sweep of its name removes it. One a writer
// holds, another name's, and names that only look alike stay.
TEST_F(WriteFileAtomicTest, TheSweepRemovesOnlyWhatNoWriterHolds) {
  for (std::string_view name : {".doc.enc.17.tmp", ".doc.enc.4294967295.tmp", ".doc.meta.5.tmp", ".doc.enc.x.tmp",
                                ".doc.enc..tmp", "doc.enc.3.tmp"}) {
    dir_.Write(std::string(name), "left");
  }
  auto live = AtomicFileWriter::Create(dir_.Path() / "doc.enc", 0644);
  ASSERT_TRUE(live.has_value());
  EXPECT_THAT(RemoveStaleTempFiles(dir_.Path(), "doc.enc"), ElementsAre(".doc.enc.17.tmp", ".doc.enc.4294967295.tmp"));
  EXPECT_EQ(test::DirNames(dir_.Path()).size(), 5u);  // the live one, four others
  ASSERT_TRUE(live->Write("new").has_value());
  ASSERT_TRUE(live->Commit().has_value());
  EXPECT_EQ(dir_.Read("doc.enc"), "new");
  EXPECT_THAT(RemoveStaleTempFiles(dir_.Path(), "doc.enc"), ElementsAre());
  EXPECT_THAT(RemoveStaleTempFiles(dir_.Path() / "absent", "doc.enc"), ElementsAre());

  // A long name's temporary files are found by its shortened copy.
  const std::string long_name(250, 'l');
  dir_.Write(TempFileName(long_name, 9), "left");
  EXPECT_THAT(RemoveStaleTempFiles(dir_.Path(), long_name), ElementsAre(TempFileName(long_name, 9)));
}

// The sweep of many names at once is the sweep of each: what a writer holds and other names' files stay.
TEST_F(WriteFileAtomicTest, OneSweepServesManyNames) {
  const std::string long_name(250, 'l');
  for (const std::string& name : {TempFileName("a.vrfy", 1), TempFileName("b.vrfy", 2), TempFileName(long_name, 3),
                                  TempFileName("c.vrfy", 4), std::string(".a.vrfy.x.tmp")}) {
    dir_.Write(name, "left");
  }
  auto live = AtomicFileWriter::Create(dir_.Path() / "a.vrfy", 0644);
  ASSERT_TRUE(live.has_value());
  const std::vector<std::string> names = {"a.vrfy", "b.vrfy", long_name};
  EXPECT_THAT(RemoveStaleTempFilesOf(dir_.Path(), names),
              ElementsAre(TempFileName("a.vrfy", 1), TempFileName("b.vrfy", 2), TempFileName(long_name, 3)));
  EXPECT_EQ(test::DirNames(dir_.Path()).size(), 3u);  // the live one, c's and the one with no number
  EXPECT_THAT(RemoveStaleTempFilesOf(dir_.Path() / "absent", names), ElementsAre());
}

// A batch puts each file in place with its mode, in any folder, and a file that cannot be put in place fails
// alone: its target stays, the others are replaced, and no temporary file is left.
TEST_F(WriteFileAtomicTest, ABatchReplacesEachFileAndFailsEachOnItsOwn) {
  dir_.Write("a/x", "old x");
  dir_.Write("a/blocked/inside", "a folder where a file should go");
  dir_.Write("b/z", "old z");
  AtomicFileBatch batch;
  const struct {
    fs::path path;
    mode_t mode;
    bool commits;
  } kFiles[] = {
      {dir_.Path() / "a/x", 0644, true},
      {dir_.Path() / "a/y", 0600, true},
      {dir_.Path() / "a/blocked", 0644, false},
      {dir_.Path() / "b/z", 0640, true},
  };
  for (const auto& f : kFiles) {
    ASSERT_TRUE(batch.Add(f.path, "new " + f.path.filename().native(), f.mode).has_value());
  }
  EXPECT_EQ(batch.size(), 4u);
  EXPECT_EQ(dir_.Read("a/x"), "old x");  // nothing is replaced before Commit
  const std::vector<AtomicFileBatch::Committed> done = batch.Commit();
  ASSERT_EQ(done.size(), 4u);
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& f = kFiles[i];
    SCOPED_TRACE(f.path);
    EXPECT_EQ(done[i].path, f.path);  // added from one thread: in the order of Add
    ASSERT_EQ(done[i].status.has_value(), f.commits);
    if (f.commits) {
      EXPECT_EQ(dir_.Read(f.path.lexically_relative(dir_.Path()).native()), "new " + f.path.filename().native());
      EXPECT_EQ(test::FileMode(f.path), f.mode);
    } else {
      EXPECT_THAT(done[i].status.error().Text(),
                  MatchesRegex("rename .*/a/\\.blocked\\.[0-9]+\\.tmp .*/a/blocked: .*"));
    }
  }
  EXPECT_EQ(dir_.Read("a/blocked/inside"), "a folder where a file should go");
  batch.WaitForRemovals();  // the old x goes on a thread of its own
  EXPECT_THAT(test::DirNames(dir_.Path() / "a"), ElementsAre("blocked", "x", "y"));
  EXPECT_THAT(test::DirNames(dir_.Path() / "b"), ElementsAre("z"));
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_TRUE(batch.Commit().empty());
}

// Files added from several threads at once are each put in place with their own content, and Commit names
// each by its path: one that cannot be put in place is told apart from the others, whatever order the Adds
// ended in. A file added while a Commit runs waits for the next one.
TEST_F(WriteFileAtomicTest, ABatchTakesFilesFromSeveralThreadsAndNamesEachInItsCommit) {
  constexpr std::size_t kFiles = 200;
  constexpr std::size_t kBlocked = 57;
  const auto name = [](std::size_t i) { return "f" + std::to_string(i); };
  for (std::size_t i = 0; i < kFiles; i += 2) {
    dir_.Write(name(i), "old");  // half replace a file, half are new
  }
  dir_.Write(name(kBlocked) + "/inside", "a folder where a file should go");
  AtomicFileBatch batch;
  parallel::EachAtOnce(kFiles, 8, [&](std::size_t i) {
    EXPECT_TRUE(batch.Add(dir_.Path() / name(i), "new " + name(i) + std::string(i, '.'), 0640).has_value());
  });
  EXPECT_EQ(batch.size(), kFiles);
  const std::vector<AtomicFileBatch::Committed> done = batch.Commit();
  ASSERT_EQ(done.size(), kFiles);
  std::set<fs::path> named;
  for (const AtomicFileBatch::Committed& c : done) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(named.insert(c.path).second) << "named twice";
    EXPECT_EQ(c.status.has_value(), c.path.filename() != name(kBlocked));
  }
  for (std::size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(named.contains(dir_.Path() / name(i)));
    if (i != kBlocked) {
      EXPECT_EQ(dir_.Read(name(i)), "new " + name(i) + std::string(i, '.'));
      EXPECT_EQ(test::FileMode(dir_.Path() / name(i)), 0640u);
    }
  }
  batch.WaitForRemovals();
  EXPECT_EQ(test::DirNames(dir_.Path()).size(), kFiles);  // no temporary file left, no replaced file

  // Adds that overlap a Commit land in it or in the next one, never in neither.
  std::vector<AtomicFileBatch::Committed> both;
  std::jthread adder([&] {
    for (std::size_t i = 0; i < 20; ++i) {
      EXPECT_TRUE(batch.Add(dir_.Path() / ("late" + std::to_string(i)), "late", 0600).has_value());
    }
  });
  both = batch.Commit();
  adder.join();
  for (AtomicFileBatch::Committed& c : batch.Commit()) {
    both.push_back(std::move(c));
  }
  ASSERT_EQ(both.size(), 20u);
  for (const AtomicFileBatch::Committed& c : both) {
    EXPECT_TRUE(c.status.has_value()) << c.path;
    EXPECT_EQ(dir_.Read(c.path.filename().native()), "late");
  }
}

// A process killed after any step of a batch leaves every target with its old content or its whole new one,
// and the sweep of the next run removes what it left.
TEST_F(WriteFileAtomicTest, ABatchKilledAfterAnyStepLeavesEachFileOldOrNew) {
  const std::vector<std::string> names = {"one", "two", "three"};
  const int kSteps = 3 * 3 + 1;  // each file written, synced, renamed; the folder flushed
  for (int kill_after = 1; kill_after <= kSteps + 1; ++kill_after) {
    SCOPED_TRACE(kill_after);
    for (const std::string& name : names) {
      dir_.Write(name, "old " + name);
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The steps come from the flush threads as well: the count is shared by all of them.
      std::atomic<int> steps{0};
      bool added = true;
      {
        AtomicFileBatch batch;
        batch.OnStep([&] {
          if (steps.fetch_add(1) + 1 == kill_after) {
            ::raise(SIGKILL);
          }
        });
        for (const std::string& name : names) {
          added = added && batch.Add(dir_.Path() / name, "new " + name + std::string(5000, '.'), 0644);
        }
        if (added) {
          batch.Commit();
        }
      }  // the batch's end waits for its remover thread, which _exit would leave running
      _exit(added ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFSIGNALED(status), kill_after <= kSteps);
    int replaced = 0;
    for (const std::string& name : names) {
      const std::string got = dir_.Read(name);
      EXPECT_TRUE(got == "old " + name || got == "new " + name + std::string(5000, '.')) << name << ": " << got;
      replaced += got.starts_with("new") ? 1 : 0;
    }
    if (kill_after <= 6) {
      EXPECT_EQ(replaced, 0) << "a target replaced before every file was synced";
    }
    RemoveStaleTempFilesOf(dir_.Path(), names);
    EXPECT_EQ(test::DirNames(dir_.Path()).size(), names.size());
  }
}

// A pair goes in together: when the second file cannot be put in place, the first target keeps its old
// content, or is not made where there was none.
TEST_F(WriteFileAtomicTest, APairIsCommittedTogetherOrNotAtAll) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    fs::remove_all(dir_.Path() / "doc.enc");
    fs::remove_all(dir_.Path() / "doc.meta");
    if (existed) {
      dir_.Write("doc.enc", "old");
    }
    fs::create_directories(dir_.Path() / "doc.meta" / "in-the-way");
    {
      auto first = AtomicFileWriter::Create(dir_.Path() / "doc.enc", 0644);
      auto second = AtomicFileWriter::Create(dir_.Path() / "doc.meta", 0644);
      ASSERT_TRUE(first && second);
      ASSERT_TRUE(first->Write("new").has_value());
      auto failed = AtomicFileWriter::CommitPair(*first, *second);
      ASSERT_FALSE(failed.has_value());
      EXPECT_TRUE(failed.error().second);
      EXPECT_THAT(failed.error().error.Text(), testing::StartsWith("rename "));
    }
    if (existed) {
      EXPECT_EQ(dir_.Read("doc.enc"), "old");
    } else {
      EXPECT_FALSE(fs::exists(dir_.Path() / "doc.enc"));
    }
    EXPECT_EQ(test::DirNames(dir_.Path()).size(), existed ? 2u : 1u);
  }
  fs::remove_all(dir_.Path() / "doc.meta");
  auto first = AtomicFileWriter::Create(dir_.Path() / "doc.enc", 0644);
  auto second = AtomicFileWriter::Create(dir_.Path() / "doc.meta", 0644);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Write("new").has_value() && second->Write("meta").has_value());
  ASSERT_TRUE(AtomicFileWriter::CommitPair(*first, *second).has_value());
  EXPECT_EQ(dir_.Read("doc.enc"), "new");
  EXPECT_EQ(dir_.Read("doc.meta"), "meta");
  EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("doc.enc", "doc.meta"));
}

// A writer interrupted by SIGTERM, SIGINT or SIGHUP leaves no temporary file once the programs ask for it.
TEST_F(WriteFileAtomicTest, ATerminatingSignalRemovesTheTemporaryFiles) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      if (!RemoveTempFilesOnSignals()) {
        _exit(2);
      }
      auto a = AtomicFileWriter::Create(dir_.Path() / "a.bin", 0600);
      auto b = AtomicFileWriter::Create(dir_.Path() / "b.bin", 0600);
      if (!a || !b) {
        _exit(3);
      }
      (void)!::write(ready[1], "x", 1);
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(test::DirNames(dir_.Path()).size(), 2u);
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre());
  }
}

// A signal the process was started ignoring (SIGHUP under nohup) stays ignored.
TEST_F(WriteFileAtomicTest, ASignalIgnoredFromTheStartStaysIgnored) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    if (!RemoveTempFilesOnSignals()) {
      _exit(2);
    }
    ::raise(SIGHUP);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quorvane::files
