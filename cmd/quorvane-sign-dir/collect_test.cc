/*
 * Checks the choice of files to sign in three layers: the name rules alone, the sort of the path
 * list, and the walk over a real tree. The walk tests share a fixture that builds its tree anew
 * for each test, so one may add folders without disturbing the next. They look at both halves of
 * the result, the paths found and the entries reported as unreadable.
 */
#include "cmd/quorvane-sign-dir/collect.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-sign-dir/deep_folder.h"
#include "test/temp_dir.h"

namespace quorvane::signdir {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only the last extension counts, in either case: "archive.tar.gz" is judged by ".gz", "KEY.PEM"
// by ".pem". A sidecar such as "report.pdf.vrfy" is refused, or a second run would sign the first
// one's output.
TEST(ShouldSignTest, Names) {
  const SkippedExtensions skipped;
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"report.pdf", true},   {"notes", true},          {"report.pdf.vrfy", false}, {".env", false},
      {"KEY.PEM", false},     {"a.Sig", false},         {"x.pyc", false},           {"archive.tar.gz", true},
      {"dir.d/file", true},   {"dir.pem\\file", true},  {"trailing.", true},        {"m.meta", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldSign(c.name, skipped), c.want) << c.name;
  }
}

TEST(ShouldSignTest, ExcludeInEverySpellingAddsTheSameExtension) {
  for (const std::string value : {"log", ".LOG", ".log", "Log"}) {
    // A fresh set for each spelling, so that none passes on what an earlier one added.
    SkippedExtensions skipped;
    skipped.Add(value);
    EXPECT_FALSE(ShouldSign("app.log", skipped)) << value;
    EXPECT_FALSE(ShouldSign("APP.LOG", skipped)) << value;
    EXPECT_TRUE(ShouldSign("app.txt", skipped)) << value;
  }
  SkippedExtensions dot;
  dot.Add("");  // an empty value adds "."
  EXPECT_FALSE(ShouldSign("name.", dot));
  EXPECT_TRUE(ShouldSign("name", dot));
}

TEST(SkippedFolderTest, Names) {
  for (const char* name : {".git", ".github", ".svn", ".hg", "__pycache__", ".venv", "venv", "node_modules",
                           ".quorvane", ".site"}) {
    EXPECT_TRUE(SkippedFolder(name)) << name;
  }
  // Folder names are matched with their case, unlike extensions.
  for (const char* name : {"Venv", "NODE_MODULES", "src", "git"}) {
    EXPECT_FALSE(SkippedFolder(name)) << name;
  }
}

// The list keeps the byte order of the paths, bytes above 0x7f after every ASCII one, whatever order they
// came in.
TEST(PathListTest, SortsInByteOrderOfThePaths) {
  // '-' (0x2d), '.' (0x2e) and '/' (0x2f) are neighbours, so the order is "a", "a-b", "a.b",
  // "a/b", "a/b/c".
  const std::vector<std::string> kPaths = {"b", "a/b", "a-b", "a", "\xc3\xa9t\xc3\xa9", "Z", "z/0", "a/b/c",
                                           "a.b", std::string(300, 'x')};
  PathList list;
  for (const std::string& p : kPaths) {
    list.Add(p);
  }
  list.Sort();
  std::vector<std::string> want = kPaths;
  std::sort(want.begin(), want.end());
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i], want[i]) << i;
  }
  // 0xc3 is negative as a signed char; a signed comparison would put this path first.
  EXPECT_EQ(list[want.size() - 1], "\xc3\xa9t\xc3\xa9");
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b.txt", "A.txt", "a/z.txt", "a/b/c.txt", "a-b.txt", "node_modules/x.js",
                             "venv/y.py", "__pycache__/z", ".cache/w", "a/.hidden/v", "a/k.pem", ".env"}) {
      dir_.Write(std::string("root/") + name, "x");
    }
    // Following this link would list the files of "a" twice, the second time under "link-to-a/".
    fs::create_directory_symlink(root_ / "a", root_ / "link-to-a");
    fs::create_symlink(root_ / "b.txt", root_ / "link-to-b");
  }
  std::vector<std::string> Relative(const Collection& c) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      out.emplace_back(c.files[i]);
    }
    return out;
  }
  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path root_ = dir_.Path() / "root";
  SkippedExtensions skipped_;
};

TEST_F(CollectTest, FlatTakesTheFolderItselfInByteOrder) {
  const Collection c = CollectFiles(root_, false, skipped_);
  EXPECT_THAT(Relative(c), ElementsAre("A.txt", "a-b.txt", "b.txt", "link-to-b"));
  EXPECT_THAT(c.unreadable, IsEmpty());
}

TEST_F(CollectTest, RecursiveSkipsToolAndHiddenFoldersAndDoesNotFollowLinkedFolders) {
  const Collection c = CollectFiles(root_, true, skipped_);
  // Byte order of full paths: "a-b.txt" ('-' 0x2d) before "a/..." ('/' 0x2f).
  EXPECT_THAT(Relative(c), ElementsAre("A.txt", "a-b.txt", "a/b/c.txt", "a/z.txt", "b.txt", "link-to-b"));
  EXPECT_THAT(c.unreadable, IsEmpty());
}

TEST_F(CollectTest, HiddenStartFolderIsListedFlatButNotWalked) {
  dir_.Write(".site/index.html", "x");
  EXPECT_EQ(CollectFiles(dir_.Path() / ".site", false, skipped_).files.size(), 1u);
  // The file is still there, so the empty list comes from the folder rule applied to the start
  // folder itself.
  EXPECT_TRUE(CollectFiles(dir_.Path() / ".site", true, skipped_).files.empty());
}

TEST_F(CollectTest, MissingFolderIsReportedNotSilent) {
  const Collection c = CollectFiles(dir_.Path() / "gone", false, skipped_);
  EXPECT_TRUE(c.files.empty());
  ASSERT_EQ(c.unreadable.size(), 1u);
  EXPECT_THAT(c.unreadable[0], HasSubstr("gone"));
}

// A folder so deep that its path cannot be opened (even by root): the walk names it and goes on.
TEST_F(CollectTest, UnreadableFolderIsReportedAndTheWalkGoesOn) {
  // 25 names of 200 bytes exceed Linux's path limit of 4096. As a local, it removes its chain
  // before the fixture's dir_ is destroyed.
  const testutil::DeepFolder deep(root_ / "a");
  ASSERT_TRUE(deep.ok());
  const Collection c = CollectFiles(root_, true, skipped_);
  EXPECT_THAT(Relative(c), ElementsAre("A.txt", "a-b.txt", "a/b/c.txt", "a/z.txt", "b.txt", "link-to-b"));
  ASSERT_FALSE(c.unreadable.empty());
  EXPECT_THAT(c.unreadable[0], HasSubstr(deep.top()));
}

}  // namespace
}  // namespace quorvane::signdir
