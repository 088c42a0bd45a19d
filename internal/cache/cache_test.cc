/*
 * Checks the names, pruning, permissions and age rules of the snapshot cache, and the wording of
 * ages. The snapshot tests pass a temporary directory and a fixed time to PutAt and GetAt, so
 * stamps and ages come out exact; they then look both at the directory listing and at what GetAt
 * returns. One test goes through Put and Get instead, with the home directory moved by an
 * environment variable and the real clock running, so it can only bound the age.
 */
#include "internal/cache/cache.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::cache {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A text that does not parse records a failure and gives a default time, so the calling test goes
// on but cannot pass.
text::Time At(std::string_view rfc3339) {
  auto t = text::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(text::Time());
}

// Directory iteration has no set order, so the names are sorted before a test compares them with a
// list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().native());
  }
  std::ranges::sort(out);
  return out;
}

// The mask drops the file-type bits of st_mode and keeps the permission bits, so the result
// compares directly with octal values such as 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SafeKeyTest, FileNameFormOfKeys) {
  // In "a:/%é?b" the é is two bytes in UTF-8, neither of them a permitted character, so six bytes
  // in a row become one dash. "///" becomes "-", which the trimming removes, and the empty rest
  // turns into "unnamed".
  const struct {
    std::string_view name;
    std::string in, want;
  } kCases[] = {
      {"did with path", "did:web:host:user:staff1", "did-web-host-user-staff1"},
      {"trimmed blanks, dots and dashes", "  ..a//b..  ", "a-b"},
      {"nothing left", "///", "unnamed"},
      {"empty", "", "unnamed"},
      {"keeps . _ -", "a.b_c-d", "a.b_c-d"},
      {"a run of several kinds is one dash", "a:/%é?b", "a-b"},
      {"port", "did:web:host%3A8443", "did-web-host-3A8443"},
      {"url", "https://registry.example/api?x=1", "https-registry.example-api-x-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeKey(c.in), c.want);
  }
  EXPECT_EQ(SafeKey(std::string(400, 'k')).size(), 150u);
  // The cut comes last: a dash at byte 150 stays.
  EXPECT_EQ(SafeKey(std::string(149, 'k') + "/x"), std::string(149, 'k') + "-");
}

// GoogleTest builds a new fixture object for every test, so the tests share no directory and can
// reuse the key "k" freely.
class SnapshotTest : public ::testing::Test {
 protected:
  fs::path Kind(std::string_view kind) const { return dir_.Path() / std::string(kind); }
  test::TempDir dir_;
};

TEST_F(SnapshotTest, NamesFilesByKeyStampAndKind) {
  // The stamp has whole seconds only: the .9 is dropped, not rounded up, and the name expected
  // below ends its time in 101500Z.
  ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "did:web:host", R"({"id":"did:web:host"})", At("2026-03-14T10:15:00.9Z")));
  ASSERT_TRUE(PutAt(dir_.Path(), kKindTrustRegistry, "https://r.example/q", "{}", At("2026-03-14T10:15:00Z")));
  EXPECT_THAT(Names(Kind("did")), ElementsAre("did-web-host.20260314T101500Z.did.json"));
  EXPECT_THAT(Names(Kind("trustregistry")), ElementsAre("https-r.example-q.20260314T101500Z.tr.json"));
  EXPECT_EQ(dir_.Read("did/did-web-host.20260314T101500Z.did.json"), R"({"id":"did:web:host"})");
  EXPECT_EQ(ModeOf(Kind("did")), 0700u);
  EXPECT_EQ(ModeOf(Kind("did") / "did-web-host.20260314T101500Z.did.json"), 0600u);
}

TEST_F(SnapshotTest, KeepsOnlyTheNewestAndLeavesForeignFiles) {
  fs::create_directories(Kind("did"));
  // Each name differs from a snapshot of "did:web:host" in one way. A match on the prefix
  // "did-web-host." alone would also delete files of the key "did:web:host.b", so the part between
  // key and suffix has to be a valid stamp.
  const std::vector<std::string> foreign = {
      "did-web-host.notastamp0000000.did.json",  // middle is not a stamp
      "did-web-host.20260314T101500Z.tr.json",    // another kind's suffix
      "did-web-host.b.20200101T000000Z.did.json",  // the key "did:web:host.b"
      "did-web-host.20261314T101500Z.did.json",   // month 13
      "other.20200101T000000Z.did.json",
  };
  for (const auto& name : foreign) {
    dir_.Write("did/" + name, "x");
  }
  // The stamps arrive out of order, with :02 before :01, so pruning has to go by the stamp and not
  // by which store came last. The text of the time doubles as the content, which shows below whose
  // bytes survived.
  for (auto when : {"2026-03-14T10:15:00Z", "2026-03-14T10:15:02Z", "2026-03-14T10:15:01Z"}) {
    ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "did:web:host", when, At(when)));
  }
  std::vector<std::string> want = foreign;
  want.push_back("did-web-host.20260314T101502Z.did.json");
  std::ranges::sort(want);
  EXPECT_EQ(Names(Kind("did")), want);

  // The third store was older than the second and was pruned at once; the newest is what Get gives.
  auto got = GetAt(dir_.Path(), kKindDID, "did:web:host", hours(1), At("2026-03-14T10:16:02Z"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "2026-03-14T10:15:02Z");
  EXPECT_EQ(got->entry.fetched_at, At("2026-03-14T10:15:02Z"));
  // From 10:15:02 to 10:16:02 is exactly one minute, the first age that is worded in minutes.
  EXPECT_EQ(got->entry.age, minutes(1));
  EXPECT_EQ(got->entry.path, Kind("did") / "did-web-host.20260314T101502Z.did.json");
  EXPECT_EQ(got->entry.AgeString(), "1 minutes old");
}

// Equal key and equal second give the same file name, so the second store has to replace the first
// file and must not be pruned as an older one.
TEST_F(SnapshotTest, SameSecondReplaces) {
  auto now = At("2026-03-14T10:15:00Z");
  ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "k", "first", now));
  ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "k", "second", now));
  EXPECT_EQ(Names(Kind("did")).size(), 1u);
  auto got = GetAt(dir_.Path(), kKindDID, "k", hours(1), now);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "second");
}

// The same answer again moves the newest snapshot to the new stamp (the same file, renamed); another
// answer is a new file, and the older one goes.
TEST_F(SnapshotTest, TheSameBytesRefreshTheNewestByRename) {
  // A rename within a file system keeps the inode number, so comparing it before and after tells a
  // moved file from a newly written one, which the name and the content cannot do.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "k", "doc", At("2026-03-14T10:00:00Z")));
  const ino_t first = inode(Kind("did") / "k.20260314T100000Z.did.json");
  ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "k", "doc", At("2026-03-14T11:00:00Z")));
  EXPECT_THAT(Names(Kind("did")), ElementsAre("k.20260314T110000Z.did.json"));
  EXPECT_EQ(inode(Kind("did") / "k.20260314T110000Z.did.json"), first);
  EXPECT_EQ(ModeOf(Kind("did") / "k.20260314T110000Z.did.json"), 0600u);
  auto got = GetAt(dir_.Path(), kKindDID, "k", hours(1), At("2026-03-14T11:30:00Z"));
  ASSERT_TRUE(got.has_value());  // an hour and a half after the first store: the refreshed time counts
  EXPECT_EQ(got->bytes, "doc");

  // A longer answer that starts with the same bytes, and a shorter one, are other answers.
  for (auto [bytes, when] : {std::pair{"doc+", "2026-03-14T12:00:00Z"}, std::pair{"do", "2026-03-14T13:00:00Z"}}) {
    // "doc+" and "do" catch a comparison that stops at the shorter length. Reading at the time of
    // storing makes the age zero, so only the content can decide the result.
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "k", bytes, At(when)));
    auto now = GetAt(dir_.Path(), kKindDID, "k", hours(1), At(when));
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->bytes, bytes);
    EXPECT_EQ(Names(Kind("did")).size(), 1u);
  }
}

// The snapshot is stamped 10:00, so at 12:00 its age is two hours: a limit of two hours still
// admits it and 90 minutes does not. A limit of zero refuses even a snapshot of age zero, so the
// age comparison alone is not enough. A stamp in the future gives a negative age, which is under
// any positive limit.
TEST_F(SnapshotTest, GetRefusesWhatIsTooOldOrAbsent) {
  ASSERT_TRUE(PutAt(dir_.Path(), kKindDID, "k", "doc", At("2026-03-14T10:00:00Z")));
  const struct {
    std::string_view name;
    std::string key;
    std::chrono::nanoseconds max_age;
    std::string_view now;
    bool found;
  } kCases[] = {
      {"fresh", "k", hours(72), "2026-03-14T12:00:00Z", true},
      {"exactly the maximum age", "k", hours(2), "2026-03-14T12:00:00Z", true},
      {"older than 90m", "k", minutes(90), "2026-03-14T12:00:00Z", false},
      {"maximum age zero", "k", seconds(0), "2026-03-14T10:00:00Z", false},
      {"negative maximum age", "k", -hours(1), "2026-03-14T10:00:00Z", false},
      {"stamped in the future", "k", minutes(1), "2026-03-14T09:00:00Z", true},
      {"no snapshot of the key", "other", hours(72), "2026-03-14T10:00:00Z", false},
      {"prefix key takes nothing", "k.x", hours(72), "2026-03-14T10:00:00Z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = GetAt(dir_.Path(), kKindDID, c.key, c.max_age, At(c.now));
    ASSERT_EQ(got.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(got.error().Text(), kNoCachedCopy);
    }
  }
  auto future = GetAt(dir_.Path(), kKindDID, "k", minutes(1), At("2026-03-14T09:00:00Z"));
  ASSERT_TRUE(future.has_value());
  EXPECT_EQ(future->entry.age, -hours(1));
  EXPECT_EQ(future->entry.AgeString(), "less than a minute old");
  // The same store under another kind is not visible.
  EXPECT_FALSE(GetAt(dir_.Path(), kKindTrustRegistry, "k", hours(72), At("2026-03-14T10:00:00Z")).has_value());
}

TEST_F(SnapshotTest, PutFailsWhenTheDirectoryCannotBeMade) {
  // A plain file takes the name of the kind's directory, so creating the directory fails whatever
  // the user's rights, even for root.
  dir_.Write("did", "a file where the directory should be");
  auto put = PutAt(dir_.Path(), kKindDID, "k", "doc", At("2026-03-14T10:00:00Z"));
  ASSERT_FALSE(put.has_value());
  EXPECT_THAT(put.error().Text(), ::testing::HasSubstr("not a directory"));
}

TEST(CacheDirTest, PutAndGetUseTheHomeDirectory) {
  // The home directory is declared before the variable that points to it, so on leaving the test
  // the variable is restored first and the directory goes after it.
  test::TempHome home;
  test::ScopedEnv env("QUORVANE_HOME", home.Path().c_str());
  EXPECT_EQ(Dir(), home.Path() / "cache");
  ASSERT_TRUE(Put(kKindDID, "did:web:h", "doc"));
  auto got = Get(kKindDID, "did:web:h", hours(72));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "doc");
  // The real clock moves between Put and Get, so the test sets an upper bound instead of an exact
  // age.
  EXPECT_LT(got->entry.age, minutes(1));
  EXPECT_EQ(got->entry.AgeString(), "less than a minute old");
  EXPECT_EQ(got->entry.path.parent_path(), home.Path() / "cache" / "did");
}

TEST(MaxAgeTest, ReadsTheEnvironmentAsADuration) {
  const struct {
    const char* value;
    std::chrono::nanoseconds want;
  } kCases[] = {
      {nullptr, hours(72)},
      {"", hours(72)},
      {"   ", hours(72)},
      {"nonsense", hours(72)},
      {"72", hours(72)},  // a number without a unit is not a duration
      {"90m", minutes(90)},
      {" 1.5h\t", minutes(90)},
      {"1h30m", minutes(90)},
      {"0", seconds(0)},
      {"-5m", -minutes(5)},
      {"250ms", std::chrono::milliseconds(250)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // The variable is set anew in every round and put back at its end, so no case sees the value
    // of the one before.
    test::ScopedEnv env(std::string(kMaxAgeEnv), c.value);
    EXPECT_EQ(MaxAge(), c.want);
  }
}

// The cases sit on both sides of the limits at one minute, one hour and 48 hours. Minutes are cut
// off, so 59m59s stays "59 minutes old", while hours and days are rounded.
TEST(AgeStringTest, WordsForAges) {
  const struct {
    std::chrono::nanoseconds age;
    std::string_view want;
  } kCases[] = {
      {seconds(0), "less than a minute old"},
      {seconds(59), "less than a minute old"},
      {-hours(3), "less than a minute old"},
      {seconds(60), "1 minutes old"},
      {minutes(59) + seconds(59), "59 minutes old"},
      {minutes(61), "1 hours old"},
      {minutes(90), "2 hours old"},   // 1.5 rounds to even
      {minutes(150), "2 hours old"},  // 2.5 rounds to even
      {hours(47) + minutes(59), "48 hours old"},
      {hours(48), "2 days old"},
      {hours(60), "2 days old"},  // 2.5 rounds to even
      {hours(84), "4 days old"},  // 3.5 rounds to even
      {hours(24 * 10), "10 days old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // The path only has to be non-empty, since an entry without one gives "" whatever its age; the
    // file is not opened.
    Entry e{.path = "/x", .fetched_at = {}, .age = c.age};
    EXPECT_EQ(e.AgeString(), c.want);
  }
  EXPECT_EQ(Entry{}.AgeString(), "");
}

}  // namespace
}  // namespace quorvane::cache
