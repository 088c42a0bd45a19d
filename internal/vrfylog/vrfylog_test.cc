/*
 * Pins down how a sidecar history is read and how two histories are compared. Text goes through
 * Load or ParseBytes into entries, and unreadable and corrupted input are told apart by their
 * messages. EntryEqual and IsPrefix then work on such loaded entries or on ones that Make builds
 * in memory. The comparison tables vary a common base, so the name of a failing case points to the
 * property that broke.
 */
#include "internal/vrfylog/vrfylog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/format.h"
#include "test/testing.h"

namespace quorvane::vrfylog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The payload size is written as a plain 1 and the text has no blanks. The equality cases write
// this same value with other spacing, member order and number forms.
constexpr std::string_view kSidecar = R"({"version":"2.0","did":"did:web:a","payload":{"fileSize":1}})";

// Only the index must be given, so a case spells out little more than what it varies. Because the
// defaults fill from the right, a case with another sidecar has to repeat the default time and
// reason.
Entry Make(std::int64_t index, std::string_view archived_at = "2026-01-01T00:00:00Z",
           std::string_view reason = kReasonScheduledRotation, std::string_view vrfy = kSidecar) {
  return Entry{.log_entry_version = std::string(kLogEntryVersion),
               .entry_index = index,
               .archived_at = std::string(archived_at),
               .rotation_reason = std::string(reason),
               .vrfy = RawJson{std::string(vrfy)}};
}

TEST(LoadTest, ReadsAHistoryFile) {
  test::TempDir dir;
  // The two entries differ in shape on purpose: the first has an indented sidecar and a member
  // that Entry has no field for, the second spells its first key with a capital L.
  auto path = dir.Write("did.json.vrfy.log", R"([
  {
    "logEntryVersion": "1.0",
    "entryIndex": 0,
    "archivedAt": "2025-01-01T00:00:00Z",
    "rotationReason": "initial-setup",
    "vrfy": {
      "version": "2.0",
      "did": "did:web:a",
      "payload": {"fileName": "<did.json>", "fileSize": 1.0}
    },
    "unknown": [1]
  },
  {
    "LogEntryVersion": "1.0",
    "entryIndex": 1,
    "archivedAt": "2026-01-01T00:00:00Z",
    "rotationReason": "key-compromise",
    "vrfy": {"version": "3.0"}
  }
]
)");
  // The suffix is added to the whole name and replaces no extension: "did.json.vrfy" becomes
  // "did.json.vrfy.log".
  EXPECT_EQ(LogPath(dir.Path() / "did.json.vrfy"), path);
  auto entries = Load(path);
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  const Entry& first = (*entries)[0];
  EXPECT_EQ(first.log_entry_version, "1.0");
  EXPECT_EQ(first.entry_index, 0);
  EXPECT_EQ(first.archived_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(first.rotation_reason, "initial-setup");
  // The kept text is compacted but not normalised. Blanks between tokens go, while member order,
  // the bare "<" and the number form 1.0 stay as they were in the file.
  EXPECT_EQ(first.vrfy.text, R"({"version":"2.0","did":"did:web:a","payload":{"fileName":"<did.json>","fileSize":1.0}})");
  // This value stood under "LogEntryVersion", so a key that differs from the field name in letter
  // case is still read into the field.
  EXPECT_EQ((*entries)[1].log_entry_version, "1.0");
  EXPECT_EQ((*entries)[1].rotation_reason, "key-compromise");
}

TEST(LoadTest, EmptyShapes) {
  // A top-level null counts as an empty history, but a null inside the array counts as an entry.
  // Neither {} nor null names any member, so no member is required for an entry to load.
  const struct {
    std::string_view in;
    std::size_t entries;
  } kCases[] = {{"[]", 0}, {"[]\n", 0}, {"null", 0}, {" [ {} ] ", 1}, {"[null]", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseBytes(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size(), c.entries);
  }
}

// The cases cover text that is not JSON and JSON of the wrong shape, and both must end in the same
// message. Note the empty file: it is corrupted, whereas a file holding null is an empty history.
TEST(LoadTest, CorruptedContentIsCritical) {
  const struct {
    std::string_view name, in;
  } kCases[] = {
      {"object at top level", R"({"entryIndex":0})"},
      {"entry index as text", R"([{"entryIndex":"0"}])"},
      {"entry index with a fraction", R"([{"entryIndex":0.5}])"},
      {"entry that is a number", "[1]"},
      {"reason as a number", R"([{"rotationReason":3}])"},
      {"truncated", R"([{"entryIndex":0},)"},
      {"empty file", ""},
      {"string", R"("x")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBytes(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), kCorruptedMessage);
    // The decoding error is kept as the cause, apart from the message, so the message stays
    // constant whatever went wrong in the text.
    EXPECT_NE(got.error().Cause(), nullptr);
  }
  EXPECT_EQ(kCorruptedMessage,
            "CRITICAL: .vrfy.log is corrupted (not a valid JSON array). Do not overwrite it \xE2\x80\x94 restore from "
            "backup or from the hosting service before continuing");
}

TEST(LoadTest, UnreadableFile) {
  test::TempDir dir;
  // The second path is the temporary directory itself. It exists but cannot be read as a file,
  // which shows that the message is not tied to missing files.
  for (auto path : {dir.Path() / "absent.vrfy.log", dir.Path()}) {
    SCOPED_TRACE(path);
    auto got = Load(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("failed to read .vrfy.log: "));
  }
  // The system error survives the added prefix, so a caller can still tell a history that does not
  // exist yet from one that cannot be read.
  EXPECT_TRUE(errors::IsNotExist(Load(dir.Path() / "absent").error()));
}

TEST(EntryEqualTest, ComparesSidecarsAsValues) {
  const Entry base = Make(0);
  const struct {
    std::string_view name;
    Entry other;
    bool equal;
  } kCases[] = {
      {"identical", Make(0), true},
      {"indentation", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation,
                           "{\n  \"version\": \"2.0\",\n  \"did\": \"did:web:a\",\n  \"payload\": {\"fileSize\": 1}\n}"),
       true},
      {"member order", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation,
                            R"({"payload":{"fileSize":1},"did":"did:web:a","version":"2.0"})"),
       true},
      {"1 written as 1.0", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation,
                                R"({"version":"2.0","did":"did:web:a","payload":{"fileSize":1.0}})"),
       true},
      {"1 written as 1e0", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation,
                                R"({"version":"2.0","did":"did:web:a","payload":{"fileSize":1e0}})"),
       true},
      {"another archive time", Make(0, "2026-01-01T00:00:01Z"), false},
      {"another index", Make(1), false},
      {"another reason", Make(0, "2026-01-01T00:00:00Z", kReasonPolicyChange), false},
      {"another version", [] { Entry e = Make(0); e.log_entry_version = "1.1"; return e; }(), false},
      {"a string differs", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation,
                                R"({"version":"2.0","did":"did:web:b","payload":{"fileSize":1}})"),
       false},
      {"a member more", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation,
                             R"({"version":"2.0","did":"did:web:a","payload":{"fileSize":1},"x":null})"),
       false},
      {"number as text", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation,
                              R"({"version":"2.0","did":"did:web:a","payload":{"fileSize":"1"}})"),
       false},
      {"sidecar does not parse", Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation, "{"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryEqual(base, c.other), c.equal);
    // The same pair is compared the other way round because equality has to be symmetric. For the
    // sidecar "{" this puts the unparsable text on each side in turn.
    EXPECT_EQ(EntryEqual(c.other, base), c.equal);
  }
  // A shortcut that compared the texts first would pass the "identical" case above and fail here,
  // since these two texts match byte for byte.
  Entry broken = Make(0, "2026-01-01T00:00:00Z", kReasonScheduledRotation, "not json");
  EXPECT_FALSE(EntryEqual(broken, broken)) << "an unparsable sidecar equals nothing, not even itself";
  // In arrays 2 equals 2.0, as in objects, but the order of the elements counts.
  EXPECT_TRUE(EntryEqual(Make(0, "", "", "[1,2]"), Make(0, "", "", "[1, 2.0]")));
  EXPECT_FALSE(EntryEqual(Make(0, "", "", "[1,2]"), Make(0, "", "", "[2,1]")));
}

// The merge rules of a pull: a server history that begins with the whole local one may replace it, a shorter
// one leaves it alone, and one that differs inside keeps both. IsPrefix is what tells them apart.
TEST(IsPrefixTest, MergeDecisions) {
  const std::vector<Entry> local = {Make(0, "2025-01-01T00:00:00Z", kReasonInitialSetup), Make(1)};
  auto grown = local;
  grown.push_back(Make(2, "2026-06-01T00:00:00Z", kReasonKeyLossRecovery));
  auto relaid = grown;
  // Entry 0 keeps its value but gets blanks, reversed members and 1.0 for 1. A prefix test on raw
  // text would take this for a rewritten history.
  relaid[0].vrfy.text = R"({ "payload" : { "fileSize" : 1.0 }, "did" : "did:web:a", "version" : "2.0" })";
  auto rewritten = grown;
  // Only the oldest entry changes and the later ones still match, so comparing lengths or last
  // entries would not notice it.
  rewritten[0].rotation_reason = std::string(kReasonPolicyChange);
  // In the last two cases `b` has three entries against two in `a`, so their result comes from the
  // content and not from the length. In "server history shorter" the one entry present does match,
  // and running out of entries in `b` must still give false.
  const struct {
    std::string_view name;
    std::vector<Entry> a, b;
    bool want;
  } kCases[] = {
      {"server history grew", local, grown, true},
      {"same entries laid out otherwise", local, relaid, true},
      {"a list is a prefix of itself", local, local, true},
      {"empty is a prefix of every list", {}, grown, true},
      {"empty of empty", {}, {}, true},
      {"server history shorter", local, {local[0]}, false},
      {"server history empty", local, {}, false},
      {"first entry has another reason", local, rewritten, false},
      {"reordered", local, {local[1], local[0], grown[2]}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPrefix(c.a, c.b), c.want);
  }
}

TEST(IsPrefixTest, LoadedHistoriesCompare) {
  test::TempDir dir;
  // The local history is one entry on a single line. The server's first entry is the same one,
  // indented, with the sidecar's members reversed and 1.0 for 1, followed by a second entry.
  auto local = Load(dir.Write("local.vrfy.log", text::Sprintf(R"([{"logEntryVersion":"1.0","entryIndex":0,)"
                                                             R"("archivedAt":"2025-01-01T00:00:00Z",)"
                                                             R"("rotationReason":"initial-setup","vrfy":%s}])",
                                                             kSidecar)));
  auto server = Load(dir.Write("server.vrfy.log", text::Sprintf(R"([
  {
    "logEntryVersion": "1.0",
    "entryIndex": 0,
    "archivedAt": "2025-01-01T00:00:00Z",
    "rotationReason": "initial-setup",
    "vrfy": {
      "payload": {"fileSize": 1.0},
      "did": "did:web:a",
      "version": "2.0"
    }
  },
  {"logEntryVersion": "1.0", "entryIndex": 1, "archivedAt": "2026-01-01T00:00:00Z",
   "rotationReason": "scheduled-rotation", "vrfy": %s}
]
)",
                                                                 kSidecar)));
  ASSERT_TRUE(local.has_value() && server.has_value());
  EXPECT_TRUE(IsPrefix(*local, *server));
  EXPECT_FALSE(IsPrefix(*server, *local));
}

TEST(RawJsonTest, WritesBackAsAValue) {
  RawJson raw{R"({"b":1,"a":[true,null]})"};
  auto v = raw.ToJson();
  ASSERT_TRUE(v.is_object());
  // Members come out in the order of the text: "b" stays ahead of "a" and is not sorted behind it.
  EXPECT_EQ(v.members()[0].first, "b");
  EXPECT_TRUE(RawJson{"{"}.ToJson().is_null());
  Entry e = Make(3);
  // The round trip is judged by EntryEqual, so it promises the same sidecar value and not the same
  // bytes.
  auto back = json::Decode<Entry>(json::Encode(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(EntryEqual(e, *back));
}

}  // namespace
}  // namespace quorvane::vrfylog
