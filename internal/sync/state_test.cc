/*
 * Runs loading and saving against real files in temporary homes, pinning the exact bytes and
 * permission bits written as well as what reading makes of missing, malformed and partial files.
 * Each test, and each case of the lenient-reading table, gets its own TempHome, so no state file
 * carries over.
 */
#include "internal/sync/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/testing.h"

namespace quorvane::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. Because st starts
// zeroed, a path that cannot be examined should give 0, which matches neither expected mode.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StateFileTest, FreshStateIsTheVersionAlone) {
  test::TempHome home;
  ASSERT_TRUE(SaveState(home.Path(), "acme.test", State{}));
  const fs::path file = home.Path() / "identities" / "acme.test" / "sync-state.json";
  EXPECT_EQ(StateFileFor(home.Path(), "acme.test"), file);
  // Only version is encoded without kOmitEmpty, so it is the one key left when every other field
  // is empty.
  EXPECT_EQ(home.Read("identities/acme.test/sync-state.json"), "{\n  \"version\": 1\n}\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
}

TEST(StateFileTest, FullStateKeysInOrderAndGrantsSorted) {
  test::TempHome home;
  State s;
  s.etag = "\"v2\"";
  s.last_run = "2026-03-01T10:00:00Z";
  s.last_ok = "2026-03-01T10:00:01Z";
  s.member_status = "active";
  s.member_did = "did:web:acme.test:members:alice";
  s.token_expires = "2027-01-01T00:00:00Z";
  s.pending = {"ops@2 (remove failed)"};
  // Inserted as sales, hr, finance but expected as finance, hr, sales: the std::map orders the
  // names, which keeps the output independent of insertion order.
  s.grants["sales"] = {3, "2026-03-01T10:00:01Z"};
  s.grants["hr"] = {1, "2026-02-01T09:00:00Z"};
  s.grants["finance"] = {2, "2026-02-15T09:00:00Z"};
  ASSERT_TRUE(SaveState(home.Path(), "acme.test", s));
  // last_error was never set, so the expected text has no lastError key between lastOk and
  // memberStatus.
  EXPECT_EQ(home.Read("identities/acme.test/sync-state.json"),
            R"json({
  "version": 1,
  "etag": "\"v2\"",
  "lastRun": "2026-03-01T10:00:00Z",
  "lastOk": "2026-03-01T10:00:01Z",
  "memberStatus": "active",
  "memberDid": "did:web:acme.test:members:alice",
  "tokenExpires": "2027-01-01T00:00:00Z",
  "pendingGrants": [
    "ops@2 (remove failed)"
  ],
  "grants": {
    "finance": {
      "version": 2,
      "installedAt": "2026-02-15T09:00:00Z"
    },
    "hr": {
      "version": 1,
      "installedAt": "2026-02-01T09:00:00Z"
    },
    "sales": {
      "version": 3,
      "installedAt": "2026-03-01T10:00:01Z"
    }
  }
}
)json");
  auto back = LoadState(home.Path(), "acme.test");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(StateFileTest, LenientReading) {
  // The first three texts fail to parse or decode and give a wholly fresh state. The others
  // decode: absent keys and a null grants keep their defaults, and LASTOK still fills last_ok.
  const struct {
    std::string name;
    std::string text;
    State want;
  } kCases[] = {
      {"not JSON", "{not json", State{}},
      {"not an object", "[1,2]", State{}},
      {"a key of the wrong type", R"({"version":1,"etag":5})", State{}},
      {"ETag with its quotes, no grants", R"({"version":1,"etag":"\"abc\""})", State{.etag = "\"abc\""}},
      {"no version reads as 1", R"({"lastError":"x"})", State{.last_error = "x"}},
      {"null grants", R"({"version":1,"grants":null})", State{}},
      {"keys in another case", R"({"LASTOK":"2026-01-01T00:00:00Z"})", State{.last_ok = "2026-01-01T00:00:00Z"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    home.Write("identities/id/sync-state.json", c.text);
    auto got = LoadState(home.Path(), "id");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(home.Read("identities/id/sync-state.json"), c.text);  // left until the next save
  }
  test::TempHome empty;
  auto missing = LoadState(empty.Path(), "id");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, State{});
  // Loading creates nothing on disk; only a save makes the folders.
  EXPECT_FALSE(fs::exists(empty.Path() / "identities"));
}

// A directory at the file's path is a read error other than "not exist", so LoadState must report
// it instead of returning a fresh state.
TEST(StateFileTest, FolderInTheFilesPlace) {
  test::TempHome home;
  fs::create_directories(home.Path() / "identities" / "id" / "sync-state.json");
  auto got = LoadState(home.Path(), "id");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("failed to read sync state: "));
  // The parent folder already exists, so MkdirAll succeeds and the error comes from
  // WriteFileAtomic, which cannot replace a directory with a file.
  auto saved = SaveState(home.Path(), "id", State{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Text(), HasSubstr("is a directory"));
}

}  // namespace
}  // namespace quorvane::sync
