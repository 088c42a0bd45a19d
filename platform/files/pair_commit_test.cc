// Pairs of files put in place together, stopped between their two renames by the pause point: by SIGKILL
// (the next run's recovery settles them) and by the signals a program catches (the pair goes in whole).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/atomic_file.h"
#include "test/testing.h"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PairCommitTest : public ::testing::Test {
 protected:
  fs::path First() const { return dir_.Path() / "doc.enc"; }
  fs::path Second() const { return dir_.Path() / "doc.meta"; }
  fs::path Pipe() const { return pipe_dir_.Path() / "pause"; }

  // Old puts in place the pair as it was: each file with its text, or none for an empty text.
  void Old(const std::string& first, const std::string& second) {
    for (const auto& [path, text] : {std::pair{First(), first}, std::pair{Second(), second}}) {
      fs::remove(path);
      if (!text.empty()) {
        dir_.Write(path.filename().native(), text);
      }
    }
  }

  // StartPaused forks a writer that commits "new enc" and "new meta" (with `catch_signals`, as the
  // encryption programs run) and returns once it has paused: at `point`, by default once it has put the
  // description in place.
  pid_t StartPaused(bool catch_signals, std::string_view point = kPairPauseEnv) {
    fs::remove(Pipe());
    EXPECT_EQ(::mkfifo(Pipe().c_str(), 0600), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(std::string(point).c_str(), Pipe().c_str(), 1);
      if (catch_signals && !RemoveTempFilesOnSignals()) {
        _exit(2);
      }
      auto first = AtomicFileWriter::Create(First(), 0644, AtomicFileWriter::Durability::kUnsynced);
      auto second = AtomicFileWriter::Create(Second(), 0644);
      if (!first || !second || !first->Write("new enc") || !second->Write("new meta")) {
        _exit(3);
      }
      _exit(AtomicFileWriter::CommitPair(*first, *second).has_value() ? 0 : 4);
    }
    const int in = ::open(Pipe().c_str(), O_RDONLY);
    char buf[16];
    std::string said;
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(in);
    EXPECT_EQ(said, "paused\n");
    return child;
  }
  // Release lets a paused writer go on.
  void Release() const { ::close(::open(Pipe().c_str(), O_WRONLY)); }

  static int Wait(pid_t child) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
  }
  std::string Content(const fs::path& path) const { return fs::exists(path) ? dir_.Read(path.filename().native()) : ""; }

  test::TempDir dir_;
  test::TempDir pipe_dir_;
};

// Killed between the renames, the writer leaves the new description beside the old encrypted file; the
// next run's recovery puts the old pair back exactly as it was, whichever of the two existed, and leaves
// nothing.
TEST_F(PairCommitTest, AWriterKilledBetweenTheRenamesIsUndoneByTheNextRun) {
  const struct {
    std::string first, second;
  } kOld[] = {{"old enc", "old meta"}, {"", ""}, {"old enc", ""}, {"", "old meta"}};
  for (const auto& old : kOld) {
    SCOPED_TRACE(old.first + "|" + old.second);
    Old(old.first, old.second);
    const pid_t child = StartPaused(/*catch_signals=*/true);
    EXPECT_EQ(Content(First()), old.first);
    EXPECT_EQ(Content(Second()), "new meta");
    // Another run meanwhile finds the writer still at work and leaves it alone.
    EXPECT_THAT(RecoverInterruptedPairs(dir_.Path()), IsEmpty());
    ::kill(child, SIGKILL);
    const int status = Wait(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto recovered = RecoverInterruptedPairs(dir_.Path());
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].first, "doc.enc");
    EXPECT_EQ(recovered[0].second, "doc.meta");
    EXPECT_FALSE(recovered[0].kept_new);
    EXPECT_EQ(Content(First()), old.first);
    EXPECT_EQ(Content(Second()), old.second);
    // What is left is the killed writer's temporary file of the first, which the temporary-file sweep takes.
    EXPECT_EQ(RemoveStaleTempFiles(dir_.Path(), "doc.enc").size(), 1u);
    std::vector<std::string> want;
    for (const auto& [name, text] : {std::pair{"doc.enc", old.first}, std::pair{"doc.meta", old.second}}) {
      if (!text.empty()) {
        want.emplace_back(name);
      }
    }
    EXPECT_EQ(test::DirNames(dir_.Path()), want);
    EXPECT_THAT(RecoverInterruptedPairs(dir_.Path()), IsEmpty());
  }
}

// Killed once both files are in place but before it cleared up, the writer leaves the new pair, which the
// next run's recovery keeps, taking away the old files it kept and the journal.
TEST_F(PairCommitTest, AWriterKilledOnceBothAreInPlaceIsFinishedByTheNextRun) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "over an older pair" : "no older pair");
    Old(older ? "old enc" : "", older ? "old meta" : "");
    const pid_t child = StartPaused(/*catch_signals=*/true, kPairPlacedPauseEnv);
    ::kill(child, SIGKILL);
    const int status = Wait(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_GT(test::DirNames(dir_.Path()).size(), 2u);  // the journal, and the kept old files

    const auto recovered = RecoverInterruptedPairs(dir_.Path());
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recovered[0].kept_new);
    EXPECT_EQ(Content(First()), "new enc");
    EXPECT_EQ(Content(Second()), "new meta");
    EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("doc.enc", "doc.meta"));
  }
}

// A signal the program catches, sent between the renames, ends it only once the pair is whole.
TEST_F(PairCommitTest, ACaughtSignalBetweenTheRenamesEndsTheRunWithTheNewPair) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Old("old enc", "old meta");
    const pid_t child = StartPaused(/*catch_signals=*/true);
    ::kill(child, sig);
    Release();
    const int status = Wait(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(Content(First()), "new enc");
    EXPECT_EQ(Content(Second()), "new meta");
    EXPECT_THAT(test::DirNames(dir_.Path()), ElementsAre("doc.enc", "doc.meta"));
  }
}

// Without replacement a pair never overwrites: an existing target fails it with both files as they were.
TEST_F(PairCommitTest, APairThatMustNotReplaceLeavesExistingFilesAlone) {
  const struct {
    std::string first, second;
    bool second_fails;
  } kCases[] = {{"old enc", "", false}, {"", "old meta", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first + "|" + c.second);
    Old(c.first, c.second);
    {
      auto first = AtomicFileWriter::Create(First(), 0600);
      auto second = AtomicFileWriter::Create(Second(), 0600);
      ASSERT_TRUE(first && second);
      ASSERT_TRUE(first->Write("new enc") && second->Write("new meta"));
      auto failed = AtomicFileWriter::CommitPair(*first, *second, /*replace=*/false);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().second, c.second_fails);
      EXPECT_THAT(failed.error().error.Text(), testing::HasSubstr("file exists"));
    }
    EXPECT_EQ(Content(First()), c.first);
    EXPECT_EQ(Content(Second()), c.second);
    EXPECT_EQ(test::DirNames(dir_.Path()).size(), 1u);
  }
}

}  // namespace
}  // namespace quorvane::files
