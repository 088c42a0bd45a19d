/*
 * Checks size-based rotation and the logger built on top of it, against real files in a temporary
 * folder that each test makes for itself. The rotation tests write through one RotatingFile and
 * then read the log and its single backup from disk, so they see what survives and not what the
 * object believes. The setup test changes process-wide logger state, the stderr descriptor and the
 * attached file, and puts both back before it reads the result.
 */
#include "cmd/quorvane-service/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::int64_t kLimit = 100;

class RotatingFileTest : public ::testing::Test {
 protected:
  fs::path Path() const { return dir_.Path() / "service.log"; }
  test::TempDir dir_;
};

TEST_F(RotatingFileTest, RotatesAtTheLimitWithOneBackup) {
  // The 90 bytes are there before the RotatingFile is built, so its count has to start from the
  // size on disk and not from zero.
  dir_.Write("service.log", std::string(kLimit - 10, 'o'));
  // Rotation has to replace this text; it may not be shifted on to a second backup.
  dir_.Write("service.log.1", "an older backup");
  RotatingFile f(Path(), kLimit);
  ASSERT_TRUE(f.Write("fits\n"));        // 90 + 5 <= 100: appended
  ASSERT_TRUE(f.Write("0123456789\n"));  // 95 + 11 > 100: rotates first
  EXPECT_EQ(dir_.Read("service.log.1"), std::string(kLimit - 10, 'o') + "fits\n");
  EXPECT_EQ(dir_.Read("service.log"), "0123456789\n");
  // The rotated file holds 11 bytes, and 11 + 89 = 100.
  ASSERT_TRUE(f.Write(std::string(kLimit - 11, 'x')));  // exactly the limit: no rotation
  EXPECT_EQ(fs::file_size(Path()), static_cast<std::uintmax_t>(kLimit));
  // 100 + 1 > 100, so the full file moves to the backup and "y" starts a new one.
  ASSERT_TRUE(f.Write("y"));
  EXPECT_EQ(dir_.Read("service.log"), "y");
  EXPECT_FALSE(fs::exists(dir_.Path() / "service.log.1.1"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("service.log", "service.log.1"));
}

TEST_F(RotatingFileTest, OneLineLongerThanTheLimitGoesWholeIntoAnEmptyFile) {
  RotatingFile f(Path(), kLimit);
  // 300 bytes against a limit of 100: rotating an empty file would gain no room and would leave an
  // empty backup.
  const std::string line(kLimit * 3, 'z');
  ASSERT_TRUE(f.Write(line));
  EXPECT_EQ(dir_.Read("service.log"), line);
  EXPECT_FALSE(fs::exists(dir_.Path() / "service.log.1"));
}

TEST_F(RotatingFileTest, NewFileHasModeSixHundred) {
  RotatingFile f(Path(), kLimit);
  ASSERT_TRUE(f.Write("x\n"));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileTest, FailedRotationIsTriedAgain) {
  RotatingFile f(Path(), kLimit);
  ASSERT_TRUE(f.Write(std::string(kLimit, 'a')));
  fs::create_directory(dir_.Path() / "service.log.1");  // the backup name is taken by a folder
  // With a file inside, the folder also withstands a plain remove, which takes away empty folders
  // only.
  dir_.Write("service.log.1/blocker", "");
  // The refused line is dropped, not kept for later: the checks at the end find "b" in neither
  // file.
  EXPECT_FALSE(f.Write("b\n"));
  fs::remove_all(dir_.Path() / "service.log.1");
  ASSERT_TRUE(f.Write("c\n"));
  EXPECT_EQ(dir_.Read("service.log.1"), std::string(kLimit, 'a'));
  EXPECT_EQ(dir_.Read("service.log"), "c\n");
}

TEST_F(RotatingFileTest, ConcurrentLinesStayWholeAndCounted) {
  // A file holds at most 132 lines of 31 bytes (4092). The threads write 1600 lines, so about
  // twelve rotations happen while they compete.
  RotatingFile f(Path(), 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) {
        (void)f.Write(std::string(30, static_cast<char>('a' + t)) + "\n");
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const char* name : {"service.log", "service.log.1"}) {
    const std::string text = dir_.Read(name);
    EXPECT_LE(text.size(), 4096u);
    ASSERT_EQ(text.size() % 31, 0u);
    for (std::size_t at = 0; at < text.size(); at += 31) {
      const std::string line = text.substr(at, 31);
      // The first letter tells which thread wrote the line; a mixture of two threads' bytes would
      // differ from thirty copies of it.
      EXPECT_EQ(line, std::string(30, line[0]) + "\n");
    }
  }
}

TEST(LogTest, SetupMakesThePrivateFolderAndLinesReachTheFileWithoutStderr) {
  test::TempDir dir;
  const fs::path path = dir.Path() / "new" / "deeper" / "service.log";
  auto file = SetupLogFile(path);
  ASSERT_TRUE(file) << file.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "new" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::signal(SIGPIPE, SIG_IGN);  // as the service's main does
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // writing to it now fails (EPIPE), as a service without a console would
  SetLogStderrFd(pipe_fds[1]);
  Log("the line that must not be lost");
  SetLogStderrFd(-1);
  Logf("and one with no %s at all", "stderr");
  SetLogStderrFd(STDERR_FILENO);
  ::close(pipe_fds[1]);
  // Detaches the logger before the result of SetupLogFile is destroyed at the end of the test.
  SetLogFile(nullptr);
  const std::string text = dir.Read("new/deeper/service.log");
  EXPECT_THAT(text,
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} the line that must not be lost\n"
                           "[0-9/]{10} [0-9:]{8} and one with no stderr at all\n"));
}

TEST(LogTest, LineGetsOneClosingLineFeed) {
  EXPECT_THAT(LogLine("x"), MatchesRegex("[0-9/]{10} [0-9:]{8} x\n"));
  EXPECT_THAT(LogLine("y\n"), MatchesRegex("[0-9/]{10} [0-9:]{8} y\n"));
}

TEST(LogTest, SetupFailureNamesTheStep) {
  test::TempDir dir;
  dir.Write("file", "");
  // A regular file stands where the parent folder should be, so creating the folder fails before a
  // log file can be opened.
  auto file = SetupLogFile(dir.Path() / "file" / "service.log");
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().Text(), HasSubstr("create log directory: "));
}

}  // namespace
}  // namespace quorvane::service
