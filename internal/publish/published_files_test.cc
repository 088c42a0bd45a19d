/*
 * Runs the pull code against a local nginx server and temporary folders, then checks the bytes on
 * disk, the file modes and the lines said. The tests start with a single fetch, go on to the
 * backup and the merging of histories, and then run whole pulls that combine them; the last one
 * compares documents without a server. The server tests share one nginx process and publish under
 * paths of their own, while the local files live in a fresh folder per test. Report lines and
 * warnings are captured apart, because which stream a line goes to is part of what is checked.
 */
#include "internal/publish/published_files.h"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/didcore/document.h"
#include "internal/multibase/multibase.h"
#include "platform/files/atomic_file.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "test/nginx_harness.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::publish {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The unknown member and the spacing make a rewritten copy differ from the published bytes. The
// pull tests publish this text under DIDs other than its id and expect it to be taken.
constexpr std::string_view kDocument = R"({"id": "did:web:example.test", "unknownMember": [1, 2]})";
constexpr std::string_view kHtml = "<!DOCTYPE html><html><body>Welcome</body></html>\n";

// History gives a .vrfy.log of `n` entries; entry `changed` (when in range) carries another sidecar, so two
// histories that differ only there diverge at that index.
std::string History(int n, int changed = -1) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // Entry i is dated day i + 1 behind a literal "0", so n may be at most 9 for the dates to stay
    // well formed. With n = 2 and changed = 1 the sidecars carry n 0 and 101; the default of -1
    // matches no index, so the numbers are then 0, 1, 2 and so on.
    out += text::Sprintf(
        R"(%s{"logEntryVersion":"1.0","entryIndex":%d,"archivedAt":"2026-01-0%dT00:00:00Z",)"
        R"("rotationReason":"scheduled-rotation","vrfy":{"version":"2.0","did":"did:web:a","n":%d}})",
        i == 0 ? "" : ",", i, i + 1, i == changed ? 100 + i : i);
  }
  // The closing bracket means that a shorter history is not a byte prefix of a longer one: where
  // History(3) ends its array, History(5) has a comma. Whether one extends the other has to be
  // judged by entries.
  return out + "]\n";
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about absence ask fs::exists instead.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the permission bits without the file type, or 0 when the path cannot be examined, which no
// expected mode here equals.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Collects what one call says. The streams member writes into the two string streams declared
// before it, so a Captured has to outlive the calls it is passed to.
struct Captured {
  std::ostringstream out;
  std::ostringstream err;
  console::Progress streams{out, err};
};

// Shares one server across the suite, since starting it is needed once, and gives each test its
// own home folder and certificate settings. Published paths outlive the test that made them, so a
// new test should pick a path no other test uses.
class PublishedFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The two extra locations supply answers that a published file cannot give: a redirect to the
    // root DID's document and a plain 500.
    auto started = test::NginxServer::Start(
        {.locations = "location = /moved/did.json { return 301 /.well-known/did.json; }\n"
                      "location = /broken/did.json { return 500; }\n"});
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    // Ownership passes to the raw static pointer here and ends in TearDownTestSuite. If the start
    // failed, the assertion above has already returned and the pointer stays null.
    nginx_ = started->release();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  // Stops a test before its body dereferences the pointer when the server did not start.
  void SetUp() override { ASSERT_NE(nginx_, nullptr); }

  static inline test::NginxServer* nginx_ = nullptr;
  // Member initialisers run before SetUp, so a null server has to be tolerated here. The variable
  // names the server's own CA file, which lets the client accept its certificate.
  test::ScopedEnv trust_{"SSL_CERT_FILE", nginx_ != nullptr ? nginx_->CaFile().c_str() : ""};
  test::ScopedEnv no_dir_{"SSL_CERT_DIR", nullptr};
  test::TempDir home_;
  // Has to stay declared after home_, because members are initialised in declaration order and
  // this one reads the folder's path.
  fs::path did_json_ = home_.Path() / "did.json";
};

TEST_F(PublishedFilesTest, FetchRawTellsBytesFromAbsenceFromFailure) {
  nginx_->Publish("/fetch/empty", "");
  // The limit is inclusive: 2097152 bytes are taken and 2097153 are refused, so this pair catches
  // a comparison that is off by one.
  nginx_->Publish("/fetch/exact", std::string(kMaxPulledBytes, 'x'));
  nginx_->Publish("/fetch/over", std::string(kMaxPulledBytes + 1, 'x'));
  nginx_->Publish("/fetch/big", std::string(3 << 20, 'x'));
  // The empty path publishes the root DID's document, which is where the /moved/did.json redirect
  // leads; the case for it passes only if the redirect is followed.
  nginx_->PublishDid("", kDocument);
  const struct {
    std::string path;
    std::optional<std::size_t> size;  // none: not published
    std::string error;                // empty: no error
  } kCases[] = {
      {"/fetch/empty", 0, ""},
      {"/fetch/exact", kMaxPulledBytes, ""},
      {"/fetch/missing", std::nullopt, ""},
      {"/moved/did.json", kDocument.size(), ""},
      {"/broken/did.json", std::nullopt, "HTTP 500 fetching " + nginx_->Url("/broken/did.json")},
      {"/fetch/over", std::nullopt, nginx_->Url("/fetch/over") + " is larger than 2 MiB (2097152 bytes)"},
      {"/fetch/big", std::nullopt, nginx_->Url("/fetch/big") + " is larger than 2 MiB (2097152 bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto got = FetchRaw(nginx_->Url(c.path));
    // An error case ends here, since there is no value to look into. The remaining cases tell an
    // empty body (a value of size 0) from a 404 (no value).
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->has_value(), c.size.has_value());
    if (c.size) {
      EXPECT_EQ((*got)->size(), *c.size);
    }
  }
}

TEST_F(PublishedFilesTest, BackupKeepsWhatWasThereBeforeTheRun) {
  home_.Write("did.json", "before the run\n");
  // A second name of the old file: a write in place would change it too, a replacement leaves it alone.
  fs::create_hard_link(did_json_, home_.Path() / "old-link");
  Captured said;
  {
    PullRun run;
    ASSERT_TRUE(run.WriteWithBackup(did_json_, "org copy\n", said.streams).has_value());
    // The second write of the same path must not take another backup; if it did, "org copy" would
    // replace the content from before the run.
    ASSERT_TRUE(run.WriteWithBackup(did_json_, "department copy\n", said.streams).has_value());
  }
  EXPECT_EQ(Slurp(did_json_), "department copy\n");
  EXPECT_EQ(Slurp(home_.Path() / "old-link"), "before the run\n");
  EXPECT_EQ(Slurp(home_.Path() / "did.json.backup"), "before the run\n");
  EXPECT_EQ(ModeOf(did_json_), 0644u);
  EXPECT_EQ(ModeOf(home_.Path() / "did.json.backup"), 0644u);

  // The next run keeps the previous run's result as its backup.
  PullRun next;
  // A new PullRun has no record of earlier writes, so this counts as a first write again and the
  // backup moves on to "department copy".
  ASSERT_TRUE(next.WriteWithBackup(did_json_, "next\n", said.streams).has_value());
  EXPECT_EQ(Slurp(home_.Path() / "did.json.backup"), "department copy\n");

  // A file in a folder that is not there yet: the folder is made, no backup taken.
  const fs::path nested = home_.Path() / "public" / "finance" / "did.json";
  // Neither "public" nor "finance" exists yet, so more than one level has to be made. The mode
  // check below looks at the innermost folder.
  ASSERT_TRUE(next.WriteWithBackup(nested, "new\n", said.streams).has_value());
  EXPECT_EQ(Slurp(nested), "new\n");
  EXPECT_FALSE(fs::exists(nested.native() + ".backup"));
  EXPECT_EQ(ModeOf(nested.parent_path()), 0700u);
}

// The backup of a file about to be replaced is kept, or a warning says that it was not; it never stops the
// replacement.
TEST_F(PublishedFilesTest, WriteBackupKeepsTheOldCopyOrSaysWhyNot) {
  const fs::path backup = home_.Path() / "did.json.backup";
  const struct {
    std::string_view name;
    bool folder_in_the_way;  // a folder at the backup's name, which no file can replace
    bool kept;
  } kCases[] = {
      {"kept", false, true},
      {"replacing an earlier backup", false, true},
      {"a folder in the way", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one backup path, so what the previous case left, file or folder, has to go
    // first.
    fs::remove_all(backup);
    if (c.folder_in_the_way) {
      // A rename cannot put a file over a folder, so the backup fails regardless of the
      // permissions the test runs with.
      fs::create_directories(backup / "inside");
    } else if (c.name == "replacing an earlier backup") {
      home_.Write("did.json.backup", "an earlier backup\n");
    }
    Captured said;
    // No did.json exists in this test: the content to keep comes from the argument, and the path
    // serves to name the backup and the warning.
    WriteBackup(did_json_, "old content\n", said.streams);
    EXPECT_EQ(said.out.str(), "");
    if (c.kept) {
      EXPECT_EQ(Slurp(backup), "old content\n");
      EXPECT_EQ(ModeOf(backup), 0644u);
      EXPECT_EQ(said.err.str(), "");
    } else {
      EXPECT_TRUE(fs::is_directory(backup));
      // Only the start is compared, because the cause that follows is not fixed by this test.
      EXPECT_THAT(said.err.str(), ::testing::StartsWith("  Warning: no backup of " + did_json_.native() +
                                                        " was kept: "));
    }
  }
}

// Covers the outcomes of a merge, from both sides being readable to either one being damaged. Two
// cases replace or create the local file, "no local history" and "server extends local", and just
// the second has old content to back up. The server's copy is set aside when the local history is
// unreadable or has diverged, but not when the server's bytes are no history themselves.
TEST_F(PublishedFilesTest, MergePulledLogTable) {
  const std::string kLog = "did.json.vrfy.log";
  const struct {
    std::string name;
    std::optional<std::string> local;  // none: no local history
    std::string server;
    std::string out;  // expected with <path> for the local history's path
    std::string err;
    std::optional<std::string> after;  // none: the local file stays as it was
    bool backup = false;               // the old local file is in <path>.backup
    bool server_copy = false;          // the server bytes are in <path>.server
  } kCases[] = {
      {"server not a history", History(2), "{\"not\": \"an array\"}", "",
       "  Warning: server .vrfy.log is not valid \u2014 skipping: ", std::nullopt},
      {"no local history", std::nullopt, History(3), "  Updated: <path> (3 entries)\n", "", History(3)},
      {"local unreadable", "not json at all", History(2), "",
       "  Warning: local .vrfy.log unreadable \u2014 kept as-is, server copy saved to <path>.server\n",
       std::nullopt, false, true},
      {"same history", History(3), History(3), "  Unchanged: <path> (3 entries)\n", "", std::nullopt},
      {"server extends local", History(3), History(5), "  Updated: <path> (3 -> 5 entries)\n", "", History(5),
       true},
      {"server behind local", History(5), History(3),
       "  Kept local <path>: it has 5 entries, server has 3 \u2014 run quorvane-setup --push\n", "", std::nullopt},
      {"diverged", History(2), History(2, 1), "",
       "  Warning: local and server .vrfy.log have DIVERGED \u2014 local kept, server copy saved\n"
       "           to <path>.server. Diverged history should never happen; compare them before\n"
       "           pushing anything.\n",
       std::nullopt, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path local = dir.Path() / kLog;
    if (c.local) {
      dir.Write(kLog, *c.local);
    }
    auto fill = [&](std::string text) {
      // Replaces the placeholder until none is left; 6 is the length of "<path>". The search
      // restarts from the beginning, so it ends only because the folder's path does not itself
      // contain the placeholder.
      for (std::size_t at; (at = text.find("<path>")) != std::string::npos;) {
        text.replace(at, 6, local.native());
      }
      return text;
    };
    Captured io;
    // A fresh run per case makes the merge's write a first write, without which the backup
    // expected for "server extends local" would depend on earlier cases.
    PullRun run;
    run.MergePulledLog(local, c.server, io.streams);
    EXPECT_EQ(io.out.str(), fill(c.out));
    // This warning ends with the parser's cause, so its start is compared; the other cases have
    // fixed texts and are compared whole.
    if (c.name == "server not a history") {
      EXPECT_THAT(io.err.str(), ::testing::StartsWith(c.err));
    } else {
      EXPECT_EQ(io.err.str(), fill(c.err));
    }
    if (c.after) {
      EXPECT_EQ(Slurp(local), *c.after);
      EXPECT_EQ(ModeOf(local), 0644u);
    } else if (c.local) {
      EXPECT_EQ(Slurp(local), *c.local);
    }
    // Comparing with the flag checks both directions: a backup that should not be there fails the
    // case just as a missing one does.
    EXPECT_EQ(fs::exists(local.native() + ".backup"), c.backup);
    if (c.backup) {
      EXPECT_EQ(Slurp(local.native() + ".backup"), *c.local);
    }
    EXPECT_EQ(fs::exists(local.native() + ".server"), c.server_copy);
    if (c.server_copy) {
      EXPECT_EQ(Slurp(local.native() + ".server"), c.server);
    }
  }
}

TEST_F(PublishedFilesTest, UnwritableServerCopyIsAWarningNamingIt) {
  const fs::path local = home_.Path() / "did.json.vrfy.log";
  home_.Write("did.json.vrfy.log", History(2));
  fs::create_directories(local.native() + ".server");  // a folder where the copy would go
  Captured io;
  PullRun run;
  // Changing entry 0 makes the histories differ from the first entry (100 against 0), which leads
  // to the attempt to save the server's copy. That attempt fails on the folder, and the local
  // history must still be left as it was.
  run.MergePulledLog(local, History(2, 0), io.streams);
  EXPECT_EQ(io.out.str(), "");
  EXPECT_THAT(io.err.str(), ::testing::StartsWith("  Warning: local and server .vrfy.log have DIVERGED \u2014 local "
                                                  "kept; the server copy could not be saved to " +
                                                  local.native() + ".server: "));
  EXPECT_EQ(Slurp(local), History(2));
}

TEST_F(PublishedFilesTest, PullWritesDocumentSidecarAndMergedHistory) {
  const std::string did = nginx_->Did("pull:full");
  nginx_->PublishDid("pull:full", kDocument);
  // The run has not been given CheckSignaturesWith, so a sidecar that is not even JSON is stored
  // as it came.
  nginx_->Publish("/pull/full/did.json.vrfy", "sidecar bytes, not checked");
  nginx_->Publish("/pull/full/did.json.vrfy.log", History(1));
  // This text does not parse as a document, so it cannot count as newer than the published one and
  // the pull goes on to replace it.
  home_.Write("did.json", "old document\n");
  Captured io;
  PullRun run;
  ASSERT_TRUE(run.PullPublishedFiles(did, did_json_, io.streams).has_value());
  // The order of the lines is checked too: document, sidecar, then history.
  EXPECT_EQ(io.out.str(), "  Updated: " + did_json_.native() + "\n  Updated: " + did_json_.native() +
                              ".vrfy\n  Updated: " + did_json_.native() + ".vrfy.log (1 entries)\n");
  EXPECT_EQ(io.err.str(), "");
  EXPECT_EQ(Slurp(did_json_), kDocument);  // byte for byte, unknown members and all
  EXPECT_EQ(Slurp(did_json_.native() + ".backup"), "old document\n");
  EXPECT_EQ(Slurp(did_json_.native() + ".vrfy"), "sidecar bytes, not checked");
}

TEST_F(PublishedFilesTest, PullWithoutSidecarOrHistory) {
  nginx_->PublishDid("pull:bare", kDocument);
  Captured io;
  PullRun run;
  ASSERT_TRUE(run.PullPublishedFiles(nginx_->Did("pull:bare"), did_json_, io.streams).has_value());
  // A missing sidecar or history is an ordinary state, said on the output stream, and the pull
  // still succeeds; a missing document is an error, as the next test shows.
  EXPECT_EQ(io.out.str(), "  Updated: " + did_json_.native() +
                              "\n  No did.json.vrfy published yet\n  No did.json.vrfy.log published yet\n");
  EXPECT_EQ(io.err.str(), "");
}

TEST_F(PublishedFilesTest, PullRefusesWhatIsNoDocumentAndWritesNothing) {
  nginx_->PublishDid("pull:html", kHtml);
  // A sidecar is there to be had, so its absence from the home folder afterwards shows that the
  // refused document stopped the pull.
  nginx_->Publish("/pull/html/did.json.vrfy", "never fetched");
  // Leading spaces are valid JSON, so the size is the one thing wrong with this body.
  nginx_->PublishDid("pull:huge", std::string(3 << 20, ' ') + std::string(kDocument));
  const struct {
    std::string did;
    std::string error;
  } kCases[] = {
      {nginx_->Did("pull:html"), "fetched did.json is not valid: "},
      {nginx_->Did("pull:huge"), nginx_->Url("/pull/huge/did.json") + " is larger than 2 MiB"},
      {nginx_->Did("pull:absent"), "no document published at " + nginx_->Url("/pull/absent/did.json")},
      {"did:key:z6Mk", "not a did:web DID"},
  };
  home_.Write("did.json", "local document\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    Captured io;
    PullRun run;
    auto pulled = run.PullPublishedFiles(c.did, did_json_, io.streams);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_THAT(pulled.error().Text(), HasSubstr(c.error));
    // The failure travels in the returned status alone; a caller that drops it would leave the
    // user without a word.
    EXPECT_EQ(io.out.str() + io.err.str(), "");
    EXPECT_EQ(Slurp(did_json_), "local document\n");
    EXPECT_FALSE(fs::exists(did_json_.native() + ".backup"));
    EXPECT_FALSE(fs::exists(did_json_.native() + ".vrfy"));
  }
}

TEST_F(PublishedFilesTest, OversizeSidecarIsAWarningAndNotWritten) {
  nginx_->PublishDid("pull:bigsidecar", kDocument);
  nginx_->Publish("/pull/bigsidecar/did.json.vrfy", std::string(3 << 20, 'v'));
  Captured io;
  PullRun run;
  // A sidecar over the limit does not fail the pull: the document is taken and the sidecar's error
  // turns into a warning.
  ASSERT_TRUE(run.PullPublishedFiles(nginx_->Did("pull:bigsidecar"), did_json_, io.streams).has_value());
  EXPECT_THAT(io.err.str(), HasSubstr("  Warning: fetching .vrfy: " +
                                      nginx_->Url("/pull/bigsidecar/did.json.vrfy") + " is larger than 2 MiB"));
  EXPECT_FALSE(fs::exists(did_json_.native() + ".vrfy"));
}

// Divergence is of keys, not of how they are written: the enrolment service writes a key in an older form
// back in the standard one, and that copy lacks nothing the local one holds.
TEST(DivergedTest, ComparesKeysNotTheirTexts) {
  const std::vector<std::uint8_t> a(32, 0x11);
  const std::vector<std::uint8_t> b(32, 0x22);
  // The same 32 bytes as a_standard in another spelling: "u" is the multibase prefix for unpadded
  // base64url, followed here by the bare key. Comparing the texts would report two different keys.
  const std::string a_old = "u" + text::Base64Encode(a, text::Base64::kRawUrl);
  const std::string a_standard = multibase::EncodeKey(multibase::Kind::kEd25519, a);
  const std::string b_standard = multibase::EncodeKey(multibase::Kind::kEd25519, b);
  const auto document = [](std::vector<std::pair<std::string_view, std::string_view>> methods) {
    std::string out = R"({"id":"did:web:example.test","verificationMethod":[)";
    for (const auto& [fragment, key] : methods) {
      // The text ends with "[" only before the first method, so that one gets no comma and later
      // ones do.
      out += text::Sprintf(R"(%s{"id":"did:web:example.test#%s","type":"Ed25519VerificationKey2020",)"
                           R"("controller":"did:web:example.test","publicKeyMultibase":"%s"})",
                           out.ends_with("[") ? "" : ",", fragment, key);
    }
    return out + "]}";
  };
  const struct {
    std::string_view name;
    std::string local;
    std::string published;
    std::optional<std::string> want;
  } kCases[] = {
      {"re-encoded", document({{"a", a_old}}), document({{"a", a_standard}}), std::nullopt},
      {"re-encoded, one added here", document({{"a", a_old}, {"b", b_standard}}), document({{"a", a_standard}}),
       std::nullopt},
      {"each holds one the other lacks", document({{"a", a_old}}), document({{"b", b_standard}}),
       "only here: #a; only published: #b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_TRUE(files::WriteFileAtomic(dir.Path() / "did.json", c.local, 0644).has_value());
    auto published = didcore::ParseDIDDocument(c.published);
    ASSERT_TRUE(published.has_value()) << published.error().Text();
    // Compares optionals, so a case without a wanted text passes only when Diverged returns
    // nothing, not when it returns an empty string.
    EXPECT_EQ(Diverged(dir.Path() / "did.json", *published), c.want);
  }
}

}  // namespace
}  // namespace quorvane::publish
