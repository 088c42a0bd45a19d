/*
 * Checks the path helpers and the re-basing of key paths that a configuration recorded before its
 * home directory moved. The helper cases work on text alone, while the ResolveKeyPath cases need
 * real files, because the function tests whether the old path and its candidate exist. The fixture
 * therefore points HOME at a temporary directory and builds paths under it. The last test goes
 * through Load, to show that a loaded profile carries paths that are already re-based.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "platform/files/paths.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::config {
namespace {

TEST(PathsTest, CleanDirJoinAndRelAreLexical) {
  using files::CleanPath;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a//b/./c/.."), "a/b");
  EXPECT_EQ(CleanPath("/../a/"), "/a");
  EXPECT_EQ(CleanPath("../../a"), "../../a");
  EXPECT_EQ(files::DirPath("config.json"), ".");
  EXPECT_EQ(files::DirPath("/h/.quorvane/config.json"), "/h/.quorvane");
  EXPECT_EQ(files::DirPath("/config.json"), "/");
  EXPECT_EQ(files::JoinPath("/new/", "keys/a.key"), "/new/keys/a.key");

  // nullopt marks pairs with no lexical answer: an absolute base with a relative target, or a base
  // of "..", where the way back would need the name of the current directory.
  const struct {
    std::string_view base, target;
    std::optional<std::string> want;
  } kRel[] = {
      {"/home/u", "/home/u/.quorvane/keys/a", ".quorvane/keys/a"},
      {"/home/u/", "/home/u", "."},
      {"/home/u", "/srv/x", "../../srv/x"},
      {"/home/u", "keys/a", std::nullopt},
      {"a/b", "a/c", "../c"},
      {"..", "a", std::nullopt},
  };
  for (const auto& c : kRel) {
    SCOPED_TRACE(std::string(c.base) + " -> " + std::string(c.target));
    EXPECT_EQ(files::RelPath(c.base, c.target), c.want);
  }
}

class ResolveKeyPathTest : public ::testing::Test {
 protected:
  std::string Under(std::string_view rel) { return (user_.Path() / rel).string(); }

  test::TempDir user_;  // the user's home directory
  // Initialised from user_, so it must be declared after it. It is optional so that a test can
  // replace the setting.
  std::optional<test::ScopedEnv> home_variable_{std::in_place, "HOME", user_.Path().c_str()};
};

// A missing path under HOME whose first element starts with ".quorvane" loses that element and is
// joined to config_dir: ".quorvane.bak/keys/a.key" becomes "elsewhere/qv/keys/a.key". The result
// is used if that file exists; otherwise the recorded path comes back unchanged. ".quorvane" alone
// has no slash after it, so nothing is left to re-base.
TEST_F(ResolveKeyPathTest, RebasesOnlyMissingPathsOfAMovedHome) {
  const std::string moved = Under("elsewhere/qv");
  user_.Write("elsewhere/qv/keys/a.key", "key");
  user_.Write(".quorvane-other/keys/b.key", "key");
  const struct {
    std::string_view name;
    std::string path;
    std::string config_dir;
    std::string want;
  } kCases[] = {
      {"moved from the default place", Under(".quorvane/keys/a.key"), moved, Under("elsewhere/qv/keys/a.key")},
      {"any .quorvane* directory", Under(".quorvane.bak/keys/a.key"), moved, Under("elsewhere/qv/keys/a.key")},
      {"recorded with back-slashes", Under(".quorvane\\keys\\a.key"), moved, Under("elsewhere/qv/keys/a.key")},
      {"existing path is kept", Under(".quorvane-other/keys/b.key"), moved, Under(".quorvane-other/keys/b.key")},
      {"no file at the candidate", Under(".quorvane/keys/none.key"), moved, Under(".quorvane/keys/none.key")},
      {"not under a .quorvane directory", Under("keys/a.key"), moved, Under("keys/a.key")},
      {"outside the home directory", "/nonexistent/.quorvane/keys/a.key", moved, "/nonexistent/.quorvane/keys/a.key"},
      {"relative path", ".quorvane/keys/a.key", moved, ".quorvane/keys/a.key"},
      {"directly in the home directory", Under(".quorvane"), moved, Under(".quorvane")},
      {"no configuration directory", Under(".quorvane/keys/a.key"), "", Under(".quorvane/keys/a.key")},
      {"empty path", "", moved, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveKeyPath(c.path, c.config_dir), c.want);
  }
}

TEST_F(ResolveKeyPathTest, UnknownHomeLeavesPaths) {
  home_variable_.reset();
  home_variable_.emplace("HOME", nullptr);
  // The candidate file exists, so the unknown home directory is what keeps the path from being
  // re-based.
  user_.Write("qv/keys/a.key", "key");
  EXPECT_EQ(ResolveKeyPath(Under(".quorvane/keys/a.key"), Under("qv")), Under(".quorvane/keys/a.key"));
}

TEST_F(ResolveKeyPathTest, LoadRebasesEveryKeyPathOnTheFilesDirectory) {
  user_.Write("qv/keys/s.key", "k");
  user_.Write("qv/keys/e.key", "k");
  user_.Write("qv/keys/pq.key", "k");
  // The recorded paths lie under ".quorvane", where no file was written, while the keys sit beside
  // this config.json in "qv". Load has to use the file's own directory as the new base, and do so
  // for all three key fields.
  auto path = user_.Write("qv/config.json", "{\"profiles\": {\"p\": {\"privateKeyPath\": \"" +
                                                Under(".quorvane/keys/s.key") + "\", \"encryptKeyPath\": \"" +
                                                Under(".quorvane/keys/e.key") + "\", \"pqPrivateKeyPath\": \"" +
                                                Under(".quorvane/keys/pq.key") + "\"}}}");
  auto config = Load(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  const Profile& p = config->profiles.at("p");
  EXPECT_EQ(p.private_key_path, Under("qv/keys/s.key"));
  EXPECT_EQ(p.encrypt_key_path, Under("qv/keys/e.key"));
  EXPECT_EQ(p.pq_private_key_path, Under("qv/keys/pq.key"));
}

}  // namespace
}  // namespace quorvane::config
