/*
 * Exercises request folders on the real file system, from creation and file modes through refused
 * names to removal, and then the splitting of file names. The fixture points TMPDIR at a directory
 * of its own, so folders are created, and left ones swept, inside it. A folder lives as long as
 * the RequestDir that owns it, so the tests end that object, by scope or by assignment, before
 * they look for what remains.
 */
#include "cmd/quorvane-service/request_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/files/temp_folder.h"
#include "platform/text/strings.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Serves files as well as folders. lstat reports on a link itself rather than its target, and the
// mask drops the file type bits, leaving the permissions.
mode_t DirMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The order of the members matters: env_ is initialized from tmp_.Path(), so tmp_ must be declared
// first. Destruction runs the other way, so the variable is restored before the directory goes.
class RequestDirTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  test::ScopedEnv env_{"TMPDIR", tmp_.Path().c_str()};
};

TEST_F(RequestDirTest, APrivateFolderThatGoesWithEverythingInIt) {
  fs::path where;
  {
    // The inner block ends the owner's life before the last checks, while the path in `where`
    // outlives it.
    auto dir = RequestDir::Create("quorvane-test-");
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    where = dir->Path();
    EXPECT_EQ(where.parent_path(), tmp_.Path());
    EXPECT_THAT(where.filename().native(), StartsWith("quorvane-test-"));
    EXPECT_EQ(DirMode(where), 0700u);

    // The zero byte in the middle shows that content is written by length: a C string would stop
    // after one byte, not three.
    const std::uint8_t bytes[] = {'a', 0, 'b'};
    auto doc = dir->CreateFile("document.pdf", bytes);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(DirMode(*doc), 0600u);
    EXPECT_EQ(fs::file_size(*doc), 3u);
    EXPECT_FALSE(dir->CreateFile("document.pdf", bytes).has_value());  // never replaces

    auto sidecar = dir->ReplaceFile("document.pdf.vrfy", "{ \"x\" : 1.50 }");
    ASSERT_TRUE(sidecar.has_value()) << sidecar.error().Text();
    EXPECT_EQ(DirMode(*sidecar), 0644u);
    // The second text is shorter than the first, so leftover bytes would show up if the file were
    // overwritten in place without being cut.
    ASSERT_TRUE(dir->ReplaceFile("document.pdf.vrfy", "{}").has_value());
    std::ifstream in(*sidecar);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");

    fs::create_directories(where / "sub" / "deeper");
    std::ofstream(where / "sub" / "deeper" / "f") << "x";
    // The link points at the folder's own parent, so a removal that followed it would also delete
    // "outside".
    fs::create_symlink(tmp_.Path(), where / "link-out");
    std::ofstream(tmp_.Path() / "outside") << "kept";

    // A moved-from folder is not removed twice, and the new owner keeps it.
    RequestDir moved = std::move(*dir);
    // Both objects are alive here; at the end of the block `moved` is destroyed first and then the
    // emptied `dir`.
    EXPECT_TRUE(fs::exists(where));
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::exists(tmp_.Path() / "outside"));  // the link was removed, not followed
}

TEST_F(RequestDirTest, NamesMustStayInsideTheFolder) {
  auto dir = RequestDir::Create("quorvane-test-");
  ASSERT_TRUE(dir.has_value());
  // The explicit length 3 keeps the null byte in the name; built from the literal alone it would
  // end at "a", a valid name.
  const std::string_view kNames[] = {"", ".", "..", "../x", "a/b", std::string_view("a\0b", 3)};
  for (std::string_view name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dir->CreateFile(name, {}).has_value());
    EXPECT_FALSE(dir->ReplaceFile(name, "").has_value());
  }
}

TEST_F(RequestDirTest, FileModeAsAskedAndOnlyAnAbsoluteTemporaryDirectory) {
  auto dir = RequestDir::Create("quorvane-test-");
  ASSERT_TRUE(dir.has_value());
  const std::uint8_t bytes[] = {'x'};
  auto shared = dir->CreateFile("shown.txt", bytes, 0644);
  ASSERT_TRUE(shared.has_value()) << shared.error().Text();
  EXPECT_EQ(DirMode(*shared), 0644u);

  // A relative TMPDIR would put the folder wherever the process happens to run.
  const std::pair<const char*, fs::path> kCases[] = {{"relative/tmp", "/tmp"}, {"", "/tmp"}};
  for (const auto& [tmpdir, want] : kCases) {
    SCOPED_TRACE(tmpdir);
    // Overrides the fixture's TMPDIR for one round of the loop only.
    test::ScopedEnv relative("TMPDIR", tmpdir);
    EXPECT_EQ(files::SystemTempDir(), want);
  }
  // With the overrides gone, the fixture's absolute directory counts again.
  EXPECT_EQ(files::SystemTempDir(), tmp_.Path());
}

// A start removes the request folders earlier runs left, and nothing else: not a folder a request holds,
// nor an entry named otherwise, nor a link or a file of such a name, nor what a link points at.
TEST_F(RequestDirTest, LeftFoldersGoAndHeldOnesStay) {
  auto held = RequestDir::Create(servicefiles::kSignRequestPrefix);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  const fs::path outside = tmp_.Path() / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "x";
  enum Kind { kFolder, kLink, kFile };
  // A left folder has a known prefix and then exactly six letters or digits, as in Ab3xZ9.
  // "keep-me" has seven characters with a hyphen and "Ab3xZ" only five, so both stay. L1nk00 and
  // F1le00 fit the pattern, so only their kind keeps them.
  const struct {
    std::string name;
    Kind kind;
    bool removed;
  } kCases[] = {
      {"quorvane-sign-Ab3xZ9", kFolder, true},
      {"quorvane-verify-did-0aZz19", kFolder, true},
      {"quorvane-sign-keep-me", kFolder, false},
      {"quorvane-sign-Ab3xZ", kFolder, false},
      {"quorvane-api-test-Ab3xZ9", kFolder, false},
      {"quorvane-sign-L1nk00", kLink, false},
      {"quorvane-sign-F1le00", kFile, false},
  };
  for (const auto& c : kCases) {
    const fs::path p = tmp_.Path() / c.name;
    if (c.kind == kFolder) {
      // The contents make removal recursive; an empty folder would prove less.
      fs::create_directories(p / "sub");
      std::ofstream(p / "document-0.pdf") << "uploaded";
    } else if (c.kind == kLink) {
      fs::create_directory_symlink(outside, p);
    } else {
      std::ofstream(p) << "x";
    }
  }
  // The result counts the folders removed, here the two rows marked true.
  EXPECT_EQ(servicefiles::RemoveLeftRequestDirs(servicefiles::kServiceRequestPrefixes), 2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself; a plain exists would follow it and report on
    // "elsewhere" instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp_.Path() / c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::exists(held->Path()));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  // Once its request has gone, nothing of it is left to remove.
  const fs::path was = held->Path();
  // Assigning an error destroys the RequestDir held in the result, which removes its folder while
  // the variable itself stays in scope.
  held = std::unexpected(errors::New("gone"));
  EXPECT_FALSE(fs::exists(was));
  EXPECT_EQ(servicefiles::RemoveLeftRequestDirs(servicefiles::kServiceRequestPrefixes), 0);
}

// Both helpers must treat "/" and "\" alike. A dot before the last separator does not count, a
// leading dot makes the whole of ".hidden" an extension, and "a/" leaves both parts empty.
TEST(FileNameTest, ExtensionAndBaseName) {
  const struct {
    std::string_view name, ext, base;
  } kCases[] = {
      {"report.pdf", ".pdf", "report.pdf"},
      {"archive.tar.gz", ".gz", "archive.tar.gz"},
      {"a/b.txt", ".txt", "b.txt"},
      {"..\\..\\x.txt", ".txt", "x.txt"},
      {"dir.d/README", "", "README"},
      {"dir.d\\README", "", "README"},
      {"noext", "", "noext"},
      {".hidden", ".hidden", ".hidden"},
      {"trailing.", ".", "trailing."},
      {"a/", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExtension(c.name), c.ext);
    EXPECT_EQ(text::AfterLastSeparator(c.name), c.base);
  }
}

}  // namespace
}  // namespace quorvane::service
