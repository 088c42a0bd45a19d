// The file store of tree heads: names, modes, round trips and the failures of reading it back.
#include "internal/timestamp/head_store.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/json/reader.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::timestamp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The escaped port gives this id both ":" and "%", so its file name shows two of the replaced
// characters: did_web_tsa.example_3A8443.
constexpr std::string_view kLog = "did:web:tsa.example%3A8443";

// The head names its own log, and Load rejects a head whose log_id differs from the id asked for.
// A test that saves under another id must therefore pass that id here too.
TreeHead SampleHead(std::uint64_t size, std::string log_id = std::string(kLog)) {
  TreeHead head;
  head.type = std::string(kTreeHeadType);
  head.log_id = log_id;
  head.tree_size = size;
  head.root_hash = std::string(64, 'a');
  head.timestamp = "2026-03-14T10:15:00Z";
  head.verification_method = log_id + "#tsa-key-1";
  head.proof_purpose = "assertionMethod";
  head.proof_value = "c2ln";
  return head;
}

// The mask drops the file-type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// or 0700 is exact.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(HeadFileNameTest, MapsLogIdsToPlainNames) {
  const struct {
    std::string_view name;
    // The control-character case is built with an explicit length of 6; without it the text would
    // end at the embedded NUL and lose its last two characters.
    std::string log_id;
    std::string want;
  } kCases[] = {
      {"did:web", "did:web:tsa.example.com", "did_web_tsa.example.com"},
      {"did:web with a port", "did:web:127.0.0.1%3A8443", "did_web_127.0.0.1_3A8443"},
      {"did:web with a path", "did:web:tsa.example:logs:main", "did_web_tsa.example_logs_main"},
      {"separators", "a/b\\c", "a_b_c"},
      {"climbing out", "../../etc/passwd", ".._.._etc_passwd"},
      {"control characters", std::string("a\nb\0c\x7f", 6), "a_b_c_"},
      {"names Windows refuses", "a<b>c\"d|e?f*g", "a_b_c_d_e_f_g"},
      {"letters beyond ASCII stay", "did:web:bücher.example", "did_web_bücher.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Dots pass unchanged. In the climbing case it is the loss of the slashes that turns the id
    // into a single name, which cannot lead out of the store's directory.
    EXPECT_EQ(HeadFileName(c.log_id), c.want);
  }
}

TEST(HeadFileNameTest, BoundsLongNamesAndKeepsThemApart) {
  // These two ids share their first 399 bytes, so the 135-byte prefixes (200 - 1 - 64) are equal
  // and only the hash can tell the names apart.
  const std::string a(400, 'a');
  const std::string b = std::string(399, 'a') + "b";
  // The two bytes of é sit at offsets 134 and 135, on either side of the cut at 135. The cut moves
  // back to 134, and the name has 134 + 1 + 64 = 199 bytes.
  const std::string wide = std::string(134, 'x') + "é" + std::string(100, 'y');  // é straddles the cut
  for (const auto& id : {a, b, wide}) {
    std::string name = HeadFileName(id);
    EXPECT_LE(name.size(), 200u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    // The hash is 64 hex digits, so the dash is the 65th byte from the end whatever the length of
    // the prefix.
    EXPECT_EQ(name[name.size() - 65], '-');
  }
  EXPECT_NE(HeadFileName(a), HeadFileName(b));
  EXPECT_EQ(HeadFileName(wide).substr(0, 135), std::string(134, 'x') + "-");
  // The limit is inclusive: a name of exactly 200 bytes is kept without a hash.
  EXPECT_EQ(HeadFileName(std::string(200, 'z')), std::string(200, 'z'));
}

class FileHeadStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and each one here uses the one before it,
  // so the order must stay. The store's directory is not created here; Save and the record writers
  // have to do that.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.Path() / "cache" / "tsa-log";
  FileHeadStore store_{dir_};
};

TEST_F(FileHeadStoreTest, NothingRememberedIsNoneNotAnError) {
  auto got = store_.Load(kLog);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The outer result says that the read went well; the inner optional says whether a head was
  // there.
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store_.Forget(kLog).has_value());
}

TEST_F(FileHeadStoreTest, SaveThenLoadGivesTheHead) {
  ASSERT_TRUE(store_.Save(kLog, SampleHead(10)).has_value());
  auto got = store_.Load(kLog);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, SampleHead(10));

  const fs::path file = dir_ / "did_web_tsa.example_3A8443.json";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  // Indented by two blanks, fields in record order; nothing else left in the directory.
  std::string text = tmp_.Read("cache/tsa-log/did_web_tsa.example_3A8443.json");
  EXPECT_THAT(text, StartsWith("{\n  \"type\": \"QuorvaneTreeHead2026\",\n  \"logId\": "));
  // A temporary file left behind by the atomic write would make this count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  ASSERT_TRUE(store_.Forget(kLog).has_value());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FileHeadStoreTest, ReadFailuresOfTheHeadFile) {
  // No Save comes first in this test, so the directory has to be made by hand.
  fs::create_directories(dir_);
  const fs::path file = store_.HeadPath(kLog);
  const struct {
    std::string_view name;
    std::string content;
    // Compared as a prefix, because the parser's own cause follows the colon in the first two
    // cases.
    std::string want;
  } kCases[] = {
      {"not JSON", "{half", "stored tree head for did:web:tsa.example%3A8443 is unreadable: "},
      {"not a head", "[1]", "stored tree head for did:web:tsa.example%3A8443 is unreadable: "},
      {"another log's head", json::WriteIndented(json::Encode(SampleHead(3, "did:web:other.example"))),
       "stored tree head for did:web:tsa.example%3A8443 names log \"did:web:other.example\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tmp_.Write(fs::relative(file, tmp_.Path()).native(), c.content);
    auto got = store_.Load(kLog);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
  fs::remove(file);
  fs::create_directory(file);  // a directory in its place cannot be read
  auto got = store_.Load(kLog);
  ASSERT_FALSE(got.has_value());
  // This failure is not "file absent", so Load must hand it on instead of reporting that nothing
  // is remembered.
  EXPECT_THAT(got.error().Text(), HasSubstr(file.native()));
}

TEST_F(FileHeadStoreTest, ConflictRecordsBothHeads) {
  ASSERT_TRUE(store_.Conflict(kLog, SampleHead(10), SampleHead(8)).has_value());
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    found.push_back(entry.path());
  }
  ASSERT_EQ(found.size(), 1u);
  const std::string name = found[0].filename().native();
  // The stamp is the current time, so only the length can be compared; the sample stamp has the
  // same 16 characters as a real one.
  ASSERT_EQ(name.size(), std::string("did_web_tsa.example_3A8443.conflict-20260314T101500Z.json").size()) << name;
  EXPECT_THAT(name, StartsWith("did_web_tsa.example_3A8443.conflict-"));
  EXPECT_EQ(ModeOf(found[0]), 0600u);

  std::string text = tmp_.Read(fs::relative(found[0], tmp_.Path()).native());
  auto record = json::DecodeText<ConflictRecord>(text);
  ASSERT_TRUE(record.has_value());
  // The sizes differ so that swapped arguments would show: the previous head is passed first, the
  // current one second.
  EXPECT_EQ(record->previous.tree_size, 10u);
  EXPECT_EQ(record->current.tree_size, 8u);
  // The stamp of the name and detectedAt are the same second.
  std::string stamp = name.substr(name.find(".conflict-") + 10, 16);
  std::string detected = record->detected_at;
  ASSERT_EQ(detected.size(), 20u) << detected;
  std::string compact;
  for (char ch : detected) {
    if (ch != '-' && ch != ':') {
      compact += ch;
    }
  }
  // Dropping two dashes and two colons from the 20 characters of detectedAt leaves 16, as in
  // 20260314T101500Z. The two agree because Conflict reads the clock once and uses that time for
  // both; two readings could fall in different seconds.
  EXPECT_EQ(compact, stamp);
  EXPECT_THAT(text, StartsWith("{\n  \"current\": {"));
  EXPECT_LT(text.find("\"detectedAt\""), text.find("\"previous\""));
}

TEST_F(FileHeadStoreTest, AForkRecordStaysUntilRemovedAndNoHeadCanTakeItsName) {
  EXPECT_FALSE(store_.Forked(kLog));
  ASSERT_TRUE(store_.RecordFork(kLog, SampleHead(10), SampleHead(10)).has_value());
  EXPECT_TRUE(store_.Forked(kLog));
  const fs::path file = dir_ / "did_web_tsa.example_3A8443.fork";
  EXPECT_EQ(store_.ForkPath(kLog), file);
  // The whole path is expected because the temporary directory lies outside the home in force at
  // this point.
  EXPECT_EQ(store_.Where(kLog, HeadStore::Record::kFork), file.native());
  EXPECT_EQ(store_.Where(kLog, HeadStore::Record::kHead), store_.HeadPath(kLog).native());
  {
    // A store inside the home is named from the home, which a reply of the local service never shows.
    test::ScopedEnv home("QUORVANE_HOME", tmp_.Path().c_str());
    // The store was built before the variable was set, yet its answer changes, since Where looks
    // up the home at each call.
    EXPECT_EQ(store_.Where(kLog, HeadStore::Record::kFork), "cache/tsa-log/did_web_tsa.example_3A8443.fork in the home");
    EXPECT_EQ(store_.Where(kLog, HeadStore::Record::kHead), "cache/tsa-log/did_web_tsa.example_3A8443.json in the home");
  }
  EXPECT_EQ(ModeOf(file), 0600u);
  // The same record as a conflict file: readable by whatever reads those.
  auto record = json::DecodeText<ConflictRecord>(tmp_.Read(fs::relative(file, tmp_.Path()).native()));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->previous, SampleHead(10));

  // Forgetting the head leaves the fork; a log whose id ends in ".fork" keeps its own head file.
  ASSERT_TRUE(store_.Forget(kLog).has_value());
  EXPECT_TRUE(store_.Forked(kLog));
  const std::string lookalike = std::string(kLog) + ".fork";
  ASSERT_TRUE(store_.Save(lookalike, SampleHead(3, lookalike)).has_value());
  // The lookalike's head ends in ".fork.json", one suffix further than the first log's fork
  // record.
  EXPECT_NE(store_.HeadPath(lookalike), file);
  EXPECT_FALSE(store_.Forked(lookalike));
  fs::remove(file);
  // The file itself is the only mark of a fork, so removing it is enough to clear the state.
  EXPECT_FALSE(store_.Forked(kLog));
}

}  // namespace
}  // namespace quorvane::timestamp
