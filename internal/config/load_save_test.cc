/*
 * Checks how config.json is read, saved and updated, how broken or oversized content is refused,
 * and how the home folder and identity ids are worked out. The file cases work in a temporary
 * folder, call the real functions on a config.json there, and compare the bytes on disk as well as
 * the values in memory. Expected text comes largely from fixture files, so a change in the written
 * format shows up as a byte difference. The last two suites need no file: one sets environment
 * variables for a scope, the other passes ids straight to the check.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opened in binary mode because the text is compared byte for byte. A missing fixture would read
// as empty text, which the expectation reports by name; ASSERT cannot be used in a function that
// returns a value.
std::string FixtureText(std::string_view name) {
  std::ifstream in(test::SourcePath("internal/config/testdata/" + std::string(name)), std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  EXPECT_FALSE(buf.str().empty()) << name;
  return buf.str();
}

// GoogleTest builds a new object for each test, so no test sees another's folder. Within one test,
// Write puts its text under the same name again, which the loops below rely on.
class LoadSaveTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(std::string_view text) { return dir_.Write("config.json", text); }

  test::TempDir dir_;
};

// Holds only for fixtures already in the form Save writes, with key paths that rebasing leaves as
// they are.
TEST_F(LoadSaveTest, RoundTripsFixturesByteForByte) {
  const char* kFixtures[] = {"full.json", "minimal.json", "null_maps.json", "null_entries.json",
                             "legacy_org_converted.json", "mixed_case_saved.json"};
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string text = FixtureText(name);
    auto path = Write(text);
    auto config = Load(path);
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    // Has to come before Save, which clears the mark and would hide an unwanted conversion.
    EXPECT_FALSE(config->Converted());
    ASSERT_TRUE(Save(*config, path).has_value());
    EXPECT_EQ(dir_.Read("config.json"), text);
  }
}

TEST_F(LoadSaveTest, ReadsKeysWithoutRegardToCaseAndDropsUnknownOnes) {
  auto path = Write(FixtureText("mixed_case.json"));
  auto config = Load(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->profiles.at("p").grant_version, 2);
  EXPECT_EQ(config->TSAMode(), "off");
  ASSERT_TRUE(Save(*config, path).has_value());
  // The expected file is also in the round-trip list above, so the saved form is shown to be
  // stable when read again.
  EXPECT_EQ(dir_.Read("config.json"), FixtureText("mixed_case_saved.json"));
}

TEST_F(LoadSaveTest, FullFixtureReadsEveryField) {
  auto config = Load(Write(FixtureText("full.json")));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  // Mixes characters a JSON writer may escape: quotes, angle brackets, an ampersand and control
  // characters, then é as two bytes and U+2028 as three.
  EXPECT_EQ(config->display_name, "Ada <Lovelace> & Co \"Ltd\" \xC3\xA9\xE2\x80\xA8\n\t");
  const Profile& active = config->profiles.at("active");
  // The expected path lies outside the temporary folder, so rebasing must not have put the config
  // folder in front of it.
  EXPECT_EQ(active.pq_private_key_path, "/nonexistent/keys/active-pq.key");
  EXPECT_EQ(active.grant_version, 3);
  const Identity* member = config->Identity("example.com");
  // ASSERT ends the test here, before the pointer is followed; the checks before the optional and
  // list accesses below do the same.
  ASSERT_NE(member, nullptr);
  ASSERT_TRUE(member->member.has_value());
  EXPECT_EQ(member->member->email, "ada@example.com");
  ASSERT_TRUE(config->service.has_value());
  EXPECT_EQ(config->service->sync_interval_minutes, 30);
  ASSERT_EQ(config->trust_registries.size(), 2u);
  EXPECT_TRUE(config->trust_registries[0].disabled);
  ASSERT_TRUE(config->tsa.has_value());
  EXPECT_TRUE(config->tsa->authorities[0].required);
}

// A map that was never made is written as null, not as {}. The difference matters for identities:
// ParseConfig converts old keys only when that map is nil.
TEST_F(LoadSaveTest, EmptyObjectSavesNeverMadeMapsAsNull) {
  auto path = Write("{}");
  auto config = Load(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  ASSERT_TRUE(Save(*config, path).has_value());
  EXPECT_EQ(dir_.Read("config.json"), FixtureText("null_maps.json"));
}

TEST_F(LoadSaveTest, NullEntriesAreSkippedByLookupsAndKeptOnSave) {
  auto config = Load(Write(FixtureText("null_entries.json")));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  // A null entry is not counted or found as a profile; its name is kept apart in NullEntries so
  // that it can be written again.
  EXPECT_EQ(config->profiles.size(), 1u);
  EXPECT_FALSE(config->profiles.contains("b"));
  EXPECT_EQ(config->profiles.NullEntries(), std::set<std::string>{"b"});
  EXPECT_TRUE(config->IdentityIDs().empty());
  EXPECT_FALSE(config->Converted());
  // A real entry put under a null one's name replaces it.
  config->profiles["b"] = Profile{.did = "did:web:b.test"};
  // Both checks are needed: text holding the new entry and a leftover null under the same name
  // would pass the first alone.
  std::string text = json::WriteIndented(json::Encode(*config));
  EXPECT_THAT(text, HasSubstr("\"did\": \"did:web:b.test\""));
  EXPECT_THAT(text, Not(HasSubstr("\"b\": null")));
}

TEST_F(LoadSaveTest, SaveWritesModeOwnerOnlyWithClosingLineFeed) {
  auto path = dir_.Path() / "config.json";
  Config config = Build({.display_name = "x"});
  ASSERT_TRUE(Save(config, path).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = dir_.Read("config.json");
  // Together the two checks ask for exactly one line feed at the end.
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
}

TEST_F(LoadSaveTest, MissingFileFailsToRead) {
  auto path = dir_.Path() / "config.json";
  auto config = Load(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), "failed to read config.json: open " + path.string() + ": no such file or directory");
  // The cause must still be recognisable under the added prefix, so callers can tell a missing
  // file from a broken one.
  EXPECT_TRUE(errors::IsNotExist(config.error()));
}

// A broken file gives one line naming config.json, and none of the writers replaces it.
TEST_F(LoadSaveTest, BrokenFilesFailOnOneLineAndAreNotOverwritten) {
  // The last column is only the start of the message; the rest comes from the JSON reader. Where a
  // field name is given, the error has to point at that field.
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  } kCases[] = {
      {"empty", "", "invalid config.json: "},
      {"not JSON", "version = 3.5\n", "invalid config.json: "},
      {"truncated", "{\"version\": \"3.5\",\n  \"profiles\": {", "invalid config.json: "},
      {"top level is a list", "[]", "invalid config.json: "},
      {"version is a number", "{\"version\": 3.5}", "invalid config.json: field \"version\""},
      {"profiles is a list", "{\"profiles\": []}", "invalid config.json: field \"profiles\""},
      {"grant version is text", "{\"profiles\": {\"p\": {\"grantVersion\": \"2\"}}}", "invalid config.json: "},
      {"service is a number", "{\"service\": 8080}", "invalid config.json: field \"service\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto path = Write(c.text);
    auto config = Load(path);
    ASSERT_FALSE(config.has_value());
    const std::string text = config.error().Text();
    EXPECT_THAT(text, StartsWith(c.want));
    // Some inputs contain line breaks themselves, so this also fails if the message quotes them
    // raw.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0) << text;

    EXPECT_FALSE(PersistConversion(path).has_value());
    EXPECT_FALSE(SetEnvironment(path, Environment::Dev()).has_value());
    // The change itself succeeds, so the failure can only come from loading the file.
    EXPECT_FALSE(Update(path, [](Config&) -> errors::Status { return {}; }).has_value());
    EXPECT_EQ(dir_.Read("config.json"), c.text);
    // Update fails while it holds the lock, so its lock file must be removed on the error path
    // too.
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / ".quorvane.lock"));
  }
}

TEST_F(LoadSaveTest, UpdateStopsWithoutWritingWhenTheChangeFails) {
  const std::string text = FixtureText("minimal.json");
  auto path = Write(text);
  auto done = Update(path, [](Config& config) -> errors::Status {
    // Edited before failing, so the unchanged file below shows that the edit in memory was
    // dropped.
    config.display_name = "changed";
    return errors::Fail("no thanks");
  });
  ASSERT_FALSE(done.has_value());
  // The change's own error comes back without a prefix.
  EXPECT_EQ(done.error().Text(), "no thanks");
  EXPECT_EQ(dir_.Read("config.json"), text);
}

TEST_F(LoadSaveTest, UpdateIfChangedWritesOnlyWhenTheChangeSaysSo) {
  const std::string text = FixtureText("minimal.json");
  auto path = Write(text);
  // The order matters: false runs first, while the file still holds the original text. After the
  // true round it no longer does.
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    auto done = UpdateIfChanged(path, [&](Config& config) -> errors::Result<bool> {
      config.display_name = "changed";
      return changed;
    });
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    // Both rounds edit the Config, so the returned value alone decides: for false the file must
    // equal the text, for true it must differ.
    EXPECT_EQ(dir_.Read("config.json") == text, !changed);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / ".quorvane.lock"));
  }
  EXPECT_EQ(Load(path)->display_name, "changed");
}

TEST_F(LoadSaveTest, FailedWriteNamesConfigJsonAndKeepsTheMark) {
  auto config = Load(Write(FixtureText("legacy_org.json")));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  ASSERT_TRUE(config->Converted());
  // The folder "missing" was never made, so the write fails after encoding and the size check have
  // passed.
  auto saved = Save(*config, dir_.Path() / "missing" / "config.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Text(), StartsWith("failed to write config.json: "));
  EXPECT_TRUE(config->Converted());
}

// A configuration whose text would be larger than Load reads is not written: every program would be left
// without one. "<" is written \u003c, six bytes for one.
TEST_F(LoadSaveTest, AConfigurationTooLargeToReadIsNotWritten) {
  const std::filesystem::path path = Write(FixtureText("minimal.json"));
  const std::string before = dir_.Read("config.json");
  auto config = Load(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  // 3,000,000 characters at six bytes are 18,000,000 bytes, above the limit of 16 MiB, which is
  // 16,777,216.
  config->display_name = std::string(3'000'000, '<');
  auto saved = Save(*config, path);
  ASSERT_FALSE(saved.has_value());
  // The last digits are left open because the other fields of the file add a few bytes to the
  // 18,000,000.
  EXPECT_THAT(saved.error().Text(), StartsWith("failed to write config.json: it would be 18000"));
  EXPECT_THAT(saved.error().Text(), HasSubstr("larger than the 16 MiB the programs read; it was left as it was"));
  EXPECT_EQ(dir_.Read("config.json"), before);
  ASSERT_TRUE(Load(path).has_value());

  config->display_name = std::string(2'000'000, '<');  // 12 MB written: still read
  ASSERT_TRUE(Save(*config, path).has_value());
  auto again = Load(path);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Reading turns each escape back into one character, so 12,000,000 bytes on disk give 2,000,000
  // here.
  EXPECT_EQ(again->display_name.size(), 2'000'000u);
}

TEST(QuorvaneDirTest, FollowsQuorvaneHomeThenTheUsersHome) {
  test::ScopedEnv user_home("HOME", "/home/ada");
  // Unset so that a value from the machine running the test cannot decide the result; nullptr
  // unsets a variable, while "" leaves it set but empty.
  test::ScopedEnv no_profile("USERPROFILE", nullptr);
  {
    test::ScopedEnv home("QUORVANE_HOME", "/srv/qv");
    EXPECT_EQ(QuorvaneDir(), "/srv/qv");
    EXPECT_EQ(ConfigPath(), "/srv/qv/config.json");
  }
  {
    // An empty value counts as unset and falls through to HOME.
    test::ScopedEnv home("QUORVANE_HOME", "");
    EXPECT_EQ(QuorvaneDir(), "/home/ada/.quorvane");
  }
  test::ScopedEnv home("QUORVANE_HOME", nullptr);
  EXPECT_EQ(QuorvaneDir(), "/home/ada/.quorvane");
  {
    test::ScopedEnv no_user_home("HOME", nullptr);
    // With none of the three variables set, the folder is relative to the working directory.
    EXPECT_EQ(QuorvaneDir(), ".quorvane");
    EXPECT_EQ(ConfigPath(), ".quorvane/config.json");
    // A Windows account's home folder, which sets no HOME.
    test::ScopedEnv profile("USERPROFILE", "/Users/ada");
    EXPECT_EQ(QuorvaneDir(), "/Users/ada/.quorvane");
    // An empty HOME must not hide USERPROFILE. Scopes end in reverse order, so this one is undone
    // before the outer HOME override.
    test::ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(QuorvaneDir(), "/Users/ada/.quorvane");
  }
  EXPECT_EQ(IdentityDir("/srv/qv", "example.com"), "/srv/qv/identities/example.com");
}

TEST(IdentityDirTest, IdsThatLeaveTheirFolderAreRefused) {
  // The last two contain two dots but are not the parent folder's name, so a plain search for ".."
  // would refuse too much.
  for (std::string_view id : {"example.com", "acme-corp-2", "professional", "..x", "a..b"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(CheckIdentityID(id).has_value());
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the length: "a\0b"sv has three bytes, while a plain literal would end at
  // the zero byte and be tested as "a".
  for (std::string_view id : {""sv, "."sv, ".."sv, "../home"sv, "a/b"sv, "a\\b"sv, "a\0b"sv}) {
    SCOPED_TRACE(id);
    auto checked = CheckIdentityID(id);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().Text(),
              "identity id " + text::Quote(id) + " cannot name a folder of its own below identities");
  }
}

}  // namespace
}  // namespace quorvane::config
