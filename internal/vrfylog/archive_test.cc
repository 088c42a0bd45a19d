/*
 * Runs Archive against real files in a temporary folder and checks both what it returns and what
 * it leaves on disk. A test puts down a sidecar, a history, both or neither, calls Archive, then
 * looks at the files again as raw text, as parsed JSON or through Load. The raw comparisons pin
 * the layout and show that refusals change nothing, while the parsed ones look at values only. The
 * last test touches no files and checks the list of reasons alone.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/vrfylog/vrfylog.h"
#include "platform/json/reader.h"
#include "test/testing.h"

namespace quorvane::vrfylog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// A sidecar as a person might have kept it: comment lines at its head, blanks, "&", "<" and a number
// written with a fraction.
constexpr std::string_view kArchivedSidecar =
    "// Signature of did.json\n"
    "   // kept by hand\n"
    "{\n"
    "  \"version\": \"2.0\",\n"
    "  \"did\": \"did:web:a.example\",\n"
    "  \"payload\": {\"fileName\": \"R&D <draft>.json\", \"fileSize\": 1500},\n"
    "  \"weight\": 1.50e3\n"
    "}\n";
// What the returned entry must hold for kArchivedSidecar: comment lines and layout are gone, "&"
// and "<" stay unescaped, and 1.50e3 keeps its spelling instead of becoming 1500.
constexpr std::string_view kCompacted =
    R"({"version":"2.0","did":"did:web:a.example","payload":{"fileName":"R&D <draft>.json","fileSize":1500},"weight":1.50e3})";

// googletest builds a new fixture object for each test, so dir_ is constructed anew and no test
// sees another's files. Within one test the folder persists, which matters to the table-driven
// tests that loop over cases.
class ArchiveTest : public ::testing::Test {
 protected:
  fs::path Sidecar() const { return dir_.Path() / "did.json.vrfy"; }
  // Spelled out rather than taken from LogPath, so a change of suffix there makes these tests
  // fail.
  fs::path History() const { return dir_.Path() / "did.json.vrfy.log"; }
  // Only the last component of the path is used, so `p` must lie directly in dir_.
  std::string Read(const fs::path& p) const { return dir_.Read(p.filename().native()); }

  test::TempDir dir_;
};

// With no history on disk Archive starts from an empty array, hence index 0, and creates the file.
TEST_F(ArchiveTest, FirstEntryIsWrittenInFull) {
  dir_.Write("did.json.vrfy", kArchivedSidecar);
  auto entry = Archive(Sidecar(), kReasonKeyCompromise);
  ASSERT_TRUE(entry.has_value()) << entry.error().Text();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->entry_index, 0);
  EXPECT_EQ((*entry)->log_entry_version, "1.0");
  EXPECT_EQ((*entry)->rotation_reason, "key-compromise");
  EXPECT_EQ((*entry)->vrfy.text, kCompacted);
  // The time comes from the clock, so only its shape can be checked: whole seconds, and "Z" for
  // UTC. The expected text below borrows the actual value from the entry.
  EXPECT_TRUE(std::regex_match((*entry)->archived_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << (*entry)->archived_at;

  // The layout of the file, byte for byte: two blanks per level, the sidecar embedded as a value, escapes.
  const std::string want = "[\n"
                           "  {\n"
                           "    \"logEntryVersion\": \"1.0\",\n"
                           "    \"entryIndex\": 0,\n"
                           "    \"archivedAt\": \"" + (*entry)->archived_at + "\",\n"
                           "    \"rotationReason\": \"key-compromise\",\n"
                           "    \"vrfy\": {\n"
                           "      \"version\": \"2.0\",\n"
                           "      \"did\": \"did:web:a.example\",\n"
                           "      \"payload\": {\n"
                           "        \"fileName\": \"R\\u0026D \\u003cdraft\\u003e.json\",\n"
                           "        \"fileSize\": 1500\n"
                           "      },\n"
                           "      \"weight\": 1.50e3\n"
                           "    }\n"
                           "  }\n"
                           "]\n";
  EXPECT_EQ(Read(History()), want);
  struct stat st {};
  ASSERT_EQ(::stat(History().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Read(Sidecar()), kArchivedSidecar) << "the sidecar is the caller's to replace";

  auto loaded = Load(History());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(EntryEqual((*loaded)[0], **entry)) << "a reader finds the escaped text equal to the sidecar";
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    EXPECT_THAT(e.path().filename().native(), ::testing::Not(HasSubstr(".tmp")));
  }
}

// An existing history keeps every entry as it was (members this version does not read, odd indexes, other
// spellings of keys) and gets one entry more, numbered by the count of those before it.
TEST_F(ArchiveTest, AppendsAfterWhatIsThere) {
  // The wanted index doubles as the number of entries already there. In the third case the stored
  // indexes are 7, -2 and 7, yet the new entry gets 3: the count, not the highest index plus one.
  const struct {
    std::string_view name;
    std::string history;
    std::int64_t want_index;
  } kCases[] = {
      {"empty array", "[]\n", 0},
      {"null", "null", 0},
      {"three entries with odd indexes",
       R"([{"logEntryVersion":"1.0","entryIndex":7,"archivedAt":"2024-01-01T00:00:00Z","rotationReason":"initial-setup","vrfy":{"a":1.0},"note":"kept"},
           {"LogEntryVersion":"1.0","entryIndex":-2,"archivedAt":"2025-01-01T00:00:00Z","rotationReason":"policy-change","vrfy":{"b":[1,2]}},
           {"entryIndex":7,"vrfy":null}])",
       3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_.Write("did.json.vrfy", kArchivedSidecar);
    // Both files are written again for each case, because the Archive call of the previous one
    // left a grown history behind.
    dir_.Write("did.json.vrfy.log", c.history);
    auto before = json::Parse(c.history);
    ASSERT_TRUE(before.has_value());

    auto entry = Archive(Sidecar(), kReasonScheduledRotation);
    ASSERT_TRUE(entry.has_value()) << entry.error().Text();
    ASSERT_TRUE(entry->has_value());
    EXPECT_EQ((*entry)->entry_index, c.want_index);

    auto after = json::Parse(Read(History()));
    ASSERT_TRUE(after.has_value() && after->is_array());
    ASSERT_EQ(after->items().size(), static_cast<std::size_t>(c.want_index + 1));
    // For the "null" case `before` is not an array, so the loop counts on items() having no
    // elements there.
    for (std::size_t i = 0; i < before->items().size(); ++i) {
      // Compares whole values, so a member such as "note" or the key spelled "LogEntryVersion"
      // must survive; passing old entries through Entry on the way to the file could lose them.
      EXPECT_TRUE(Equal(after->items()[i], before->items()[i])) << "entry " << i << " changed";
    }
    EXPECT_EQ(after->items().back().StringAt("rotationReason"), "scheduled-rotation");
  }
}

// Refusals leave the history (or its absence) and the sidecar exactly as they were.
TEST_F(ArchiveTest, RefusalsChangeNothing) {
  // A well-formed history, so cases that use it can fail only on the reason or the sidecar.
  const std::string kHistory = R"([{"logEntryVersion":"1.0","entryIndex":0,"vrfy":{}}])";
  // The "empty reason" case has no sidecar and must still fail, since the reason is checked before
  // the file is looked for. With a valid reason the same folder gives success without an entry.
  const struct {
    std::string_view name;
    std::string sidecar;  // empty: none
    std::string history;  // empty: none
    std::string reason;
    std::string want;  // the start of the error's text
  } kCases[] = {
      {"reason in another case", std::string(kArchivedSidecar), kHistory, "Scheduled-Rotation",
       "invalid rotation reason 'Scheduled-Rotation' (valid: [scheduled-rotation key-compromise key-loss-recovery "
       "policy-change initial-setup])"},
      {"empty reason", "", "", "", "invalid rotation reason '' (valid: [scheduled-rotation "},
      {"sidecar that is not JSON", "not a sidecar", kHistory, "policy-change",
       "current .vrfy is not a valid manifest \xE2\x80\x94 refusing to archive it: failed to parse .vrfy JSON"},
      {"sidecar that is an array", "[1]", "", "policy-change", "current .vrfy is not a valid manifest"},
      {"history that is an object", std::string(kArchivedSidecar), R"({"entries":[]})", "policy-change",
       std::string(kCorruptedMessage)},
      {"history cut short", std::string(kArchivedSidecar), R"([{"entryIndex":0},)", "policy-change",
       std::string(kCorruptedMessage)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so that "none" holds; removing a path that does not
    // exist is no error.
    fs::remove(Sidecar());
    fs::remove(History());
    if (!c.sidecar.empty()) {
      dir_.Write("did.json.vrfy", c.sidecar);
    }
    if (!c.history.empty()) {
      dir_.Write("did.json.vrfy.log", c.history);
    }
    auto got = Archive(Sidecar(), c.reason);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    EXPECT_EQ(fs::exists(History()), !c.history.empty());
    if (!c.history.empty()) {
      EXPECT_EQ(Read(History()), c.history);
    }
    if (!c.sidecar.empty()) {
      EXPECT_EQ(Read(Sidecar()), c.sidecar);
    }
  }
}

// Two layers are told apart here: the outer result says whether the call succeeded, the inner
// optional whether there was anything to archive.
TEST_F(ArchiveTest, NoSidecarNoHistory) {
  auto got = Archive(Sidecar(), kReasonInitialSetup);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(fs::exists(History()));

  // A sidecar that exists but cannot be read is a failure, not a missing one.
  fs::create_directory(Sidecar());
  got = Archive(Sidecar(), kReasonInitialSetup);
  // Reading a folder fails with something other than "does not exist", so Archive reports it
  // instead of returning an empty optional.
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("failed to read current .vrfy: "));
  EXPECT_FALSE(fs::exists(History()));
}

// The sidecar is valid, so the call gets as far as reading the history and stops there, before any
// write. Taking this failure for a missing file would mean starting over from an empty history.
TEST_F(ArchiveTest, HistoryThatCannotBeRead) {
  dir_.Write("did.json.vrfy", kArchivedSidecar);
  dir_.Write("did.json.vrfy.log/kept", "x");  // a folder where the history should be
  auto got = Archive(Sidecar(), kReasonKeyLossRecovery);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("failed to read .vrfy.log: "));
  EXPECT_EQ(dir_.Read("did.json.vrfy.log/kept"), "x");
}

TEST(ReasonTest, ExactlyTheFive) {
  for (std::string_view r : kReasons) {
    EXPECT_TRUE(ValidReason(r)) << r;
  }
  // Near misses in case, surrounding blanks and punctuation: the match is on the whole string,
  // with no trimming or folding.
  for (std::string_view r : {"", "Policy-Change", "policy-change ", " key-compromise", "rotation", "initial_setup"}) {
    EXPECT_FALSE(ValidReason(r)) << r;
  }
  // Pins the order of kReasons as well, which users see in the invalid-reason message.
  EXPECT_EQ(JoinReasons(" | "),
            "scheduled-rotation | key-compromise | key-loss-recovery | policy-change | initial-setup");
}

}  // namespace
}  // namespace quorvane::vrfylog
