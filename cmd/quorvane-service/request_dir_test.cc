#include "cmd/quorvane-service/request_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/text/strings.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class RequestDirTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  test::ScopedEnv env_{"TMPDIR", tmp_.Path().c_str()};
};

TEST_F(RequestDirTest, APrivateFolderThatGoesWithEverythingInIt) {
  fs::path where;
  {
    auto dir = RequestDir::Create("quorvane-test-");
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    where = dir->Path();
    EXPECT_EQ(where.parent_path(), tmp_.Path());
    EXPECT_THAT(where.filename().native(), StartsWith("quorvane-test-"));
    EXPECT_EQ(Mode(where), 0700u);

    const std::uint8_t bytes[] = {'a', 0, 'b'};
    auto doc = dir->CreateFile("document.pdf", bytes);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(Mode(*doc), 0600u);
    EXPECT_EQ(fs::file_size(*doc), 3u);
    EXPECT_FALSE(dir->CreateFile("document.pdf", bytes).has_value());  // never replaces

    auto sidecar = dir->ReplaceFile("document.pdf.vrfy", "{ \"x\" : 1.50 }");
    ASSERT_TRUE(sidecar.has_value()) << sidecar.error().Text();
    EXPECT_EQ(Mode(*sidecar), 0644u);
    ASSERT_TRUE(dir->ReplaceFile("document.pdf.vrfy", "{}").has_value());
    std::ifstream in(*sidecar);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");

    fs::create_directories(where / "sub" / "deeper");
    std::ofstream(where / "sub" / "deeper" / "f") << "x";
    fs::create_symlink(tmp_.Path(), where / "link-out");
    std::ofstream(tmp_.Path() / "outside") << "kept";

    // A moved-from folder is not removed twice, and the new owner keeps it.
    RequestDir moved = std::move(*dir);
    EXPECT_TRUE(fs::exists(where));
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::exists(tmp_.Path() / "outside"));  // the link was removed, not followed
}

TEST_F(RequestDirTest, NamesMustStayInsideTheFolder) {
  auto dir = RequestDir::Create("quorvane-test-");
  ASSERT_TRUE(dir.has_value());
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
  EXPECT_EQ(Mode(*shared), 0644u);

  // A relative TMPDIR would put the folder wherever the process happens to run.
  const std::pair<const char*, fs::path> kCases[] = {{"relative/tmp", "/tmp"}, {"", "/tmp"}};
  for (const auto& [tmpdir, want] : kCases) {
    SCOPED_TRACE(tmpdir);
    test::ScopedEnv relative("TMPDIR", tmpdir);
    EXPECT_EQ(servicefiles::SystemTempDir(), want);
  }
  EXPECT_EQ(servicefiles::SystemTempDir(), tmp_.Path());
}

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
