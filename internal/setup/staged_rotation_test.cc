// The staged rotation on its own: what its staging puts in place, and its recovery (a rotation that ends
// while a recovery waits for the set-up lock is no failure, a journal that cannot be read is cleared).
#include "internal/setup/rotation_recovery.h"
#include "internal/setup/staged_rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "internal/config/lock.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"
#include "test/temp_dir.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

// The recovery lists the staging folder, then waits for the lock the rotation holds; the rotation puts
// everything in place, removes its folder and ends. Whichever of the two the recovery saw first, it reports
// nothing to finish and no failure.
TEST(StagedRotationTest, ARotationThatEndsWhileTheRecoveryWaitsIsNoFailure) {
  test::TempDir home;
  for (int round = 0; round < 20; ++round) {
    const fs::path folder = home.Path() / "keys" / "acme" / std::string(kRotationDirName);
    fs::create_directories(folder);
    home.Write("keys/acme/.rotation/journal.json", R"({"profile":"acme","moves":[]})");
    std::optional<config::SetupLock> rotation;
    {
      auto taken = config::SetupLock::Take(home.Path());
      ASSERT_TRUE(taken.has_value()) << taken.error().Text();
      rotation.emplace(std::move(*taken));
    }
    auto recovery = std::async(std::launch::async, [&] {
      return RecoverRotations(home.Path(), nullptr, std::chrono::seconds(30));
    });
    std::this_thread::yield();
    fs::remove_all(folder);
    rotation.reset();
    const std::vector<Recovery> found = recovery.get();
    for (const Recovery& r : found) {
      EXPECT_NE(r.outcome, Recovery::Outcome::kFailed) << Describe(r);
    }
  }
}

// A staged file and a staged archive of the old keys stay out of the home until the commit, which puts the
// file over its target and the copies into the key folder's archive folder the stamp gave; a target that
// changed after it was staged stops the commit with nothing moved.
TEST(StagedRotationTest, AStagedFileAndArchiveArePlacedByTheCommitOnly) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "target changed meanwhile" : "commit");
    test::TempDir home;
    const fs::path document = home.Write("did.json", "old document\n");
    home.Write("keys/acme/signing.pem", "old key\n");
    std::vector<KeyFileCopy> copies;
    copies.emplace_back("signing.pem", "old key\n");
    auto staged = StagedRotation::Begin(home.Path(), "acme");
    ASSERT_TRUE(staged.has_value()) << staged.error().Text();
    auto archive = staged->StageKeyArchive(home.Path() / "keys" / "acme", copies, "20260101_120000");
    ASSERT_TRUE(archive.has_value()) << archive.error().Text();
    EXPECT_EQ(*archive, home.Path() / "keys" / "acme" / "archive" / "20260101_120000");
    auto file = staged->StageFile(document, "new document\n", 0644);
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    EXPECT_EQ(file->parent_path(), staged->Folder());
    EXPECT_FALSE(fs::exists(*archive));
    EXPECT_EQ(*files::ReadFile(document), "old document\n");
    if (changed) {
      home.Write("did.json", "another writer's document\n");
    }
    auto placed = staged->Commit();
    if (changed) {
      ASSERT_FALSE(placed.has_value());
      EXPECT_NE(placed.error().Text().find("did.json changed"), std::string::npos) << placed.error().Text();
      EXPECT_EQ(*files::ReadFile(document), "another writer's document\n");
      EXPECT_FALSE(fs::exists(*archive));
      continue;
    }
    ASSERT_TRUE(placed.has_value()) << placed.error().Text();
    EXPECT_EQ(*placed, *archive);
    EXPECT_EQ(*files::ReadFile(document), "new document\n");
    EXPECT_EQ(*files::ReadFile(*archive / "signing.pem"), "old key\n");
    EXPECT_FALSE(fs::exists(home.Path() / "keys" / "acme" / std::string(kRotationDirName)));
  }
}

// A journal that cannot be read as one is cleared, and the recovery keeps why as an error with its cause:
// the journal's path over the reader's failure.
TEST(StagedRotationTest, AnUnreadableJournalIsClearedWithItsCauseKept) {
  test::TempDir home;
  home.Write("keys/acme/.rotation/journal.json", "{not json");
  const std::vector<Recovery> found = RecoverRotations(home.Path());
  ASSERT_EQ(found.size(), 1u);
  const Recovery& r = found.front();
  EXPECT_EQ(r.outcome, Recovery::Outcome::kFailed);
  EXPECT_TRUE(r.cleared);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->Message().find("journal.json"), std::string::npos) << r.error->Text();
  ASSERT_NE(r.error->Cause(), nullptr) << r.error->Text();
  EXPECT_NE(Describe(r).find(r.error->Cause()->Text()), std::string::npos) << Describe(r);
  EXPECT_FALSE(fs::exists(home.Path() / "keys" / "acme" / std::string(kRotationDirName)));
}

// What a recovery says is one line on the terminal: a path, a profile or an error text with a control
// character in it is shown escaped, for every kind of rotation and outcome that names one, and the line the
// report writes stays one line.
TEST(StagedRotationTest, ARecoveryIsReportedOnOneSafeLine) {
  const std::string hostile = "x\n[OK] forged\x1b[2J";
  for (const auto kind : {StagedRotation::Kind::kRotation, StagedRotation::Kind::kAddition,
                          StagedRotation::Kind::kDocument, StagedRotation::Kind::kPull,
                          StagedRotation::Kind::kReconciliation}) {
    for (const auto outcome : {Recovery::Outcome::kFinished, Recovery::Outcome::kStale, Recovery::Outcome::kFailed,
                               Recovery::Outcome::kUnderWay, Recovery::Outcome::kNotAFolder}) {
      const Recovery r{.profile = hostile, .kind = kind, .outcome = outcome, .archive = hostile, .error = errors::New(hostile),
                       .changed = hostile, .path = hostile, .moves_made = 1, .moves = 2, .cleared = true};
      const std::string said = Describe(r);
      SCOPED_TRACE(said);
      EXPECT_EQ(said.find_first_of("\n\x1b"), std::string::npos);
      EXPECT_NE(said.find("x\\n[OK] forged\\x1b[2J"), std::string::npos);
    }
  }
  std::ostringstream out;
  const Recovery stale{.profile = hostile, .outcome = Recovery::Outcome::kStale, .changed = hostile};
  ASSERT_TRUE(ReportRecoveries({stale}, out).has_value());
  EXPECT_EQ(std::ranges::count(out.str(), '\n'), 1) << out.str();
}

// Whatever was staged, its recovery names it: a pull, a reconciliation or an addition is never called a key
// rotation, whether it is found before its journal (by its mark), with its journal, or still under way.
TEST(StagedRotationTest, EachStagedChangeIsToldAsWhatItWas) {
  const struct {
    std::string name;
    std::string mark;     // the mark file in the staging folder; empty: none (a key rotation)
    std::string journal;  // the journal's kind; empty: no journal
    StagedRotation::Kind kind;
    std::string said;
  } kCases[] = {
      {"pull before its journal", "pull", "", StagedRotation::Kind::kPull,
       "Cleared an interrupted pull of did.json (profile 'acme'): it had put nothing in place"},
      {"reconciliation before its journal", "reconciliation", "", StagedRotation::Kind::kReconciliation,
       "Cleared an interrupted reconciliation of did.json (profile 'acme'): it had put nothing in place"},
      {"addition before its journal", "addition", "", StagedRotation::Kind::kAddition,
       "Cleared an interrupted addition of profile 'acme': it had put nothing in place"},
      {"rotation before its journal", "", "", StagedRotation::Kind::kRotation,
       "Cleared an interrupted key rotation of profile 'acme'"},
      {"pull with its journal", "pull", "pull", StagedRotation::Kind::kPull,
       "Finished an interrupted pull of did.json (profile 'acme'): it and its sidecar are in place"},
      {"reconciliation with its journal", "reconciliation", "reconciliation", StagedRotation::Kind::kReconciliation,
       "Finished an interrupted reconciliation of did.json (profile 'acme'): did.json, its sidecar and config.json "
       "are in place"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const fs::path folder = home.Path() / "keys" / "acme" / std::string(kRotationDirName);
    fs::create_directories(folder);
    if (!c.mark.empty()) {
      home.Write("keys/acme/.rotation/" + c.mark, "");
    }
    if (!c.journal.empty()) {
      home.Write("keys/acme/.rotation/journal.json",
                 R"({"profile":"acme","kind":")" + c.journal + R"(","moves":[]})");
    }
    // Under way: the folder's flock is held by the writer that staged it.
    {
      files::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
      const std::vector<Recovery> busy = RecoverRotations(home.Path(), nullptr, std::chrono::seconds(0));
      ASSERT_EQ(busy.size(), 1u);
      EXPECT_EQ(busy[0].outcome, Recovery::Outcome::kUnderWay);
      EXPECT_EQ(busy[0].kind, c.kind);
      if (c.kind != StagedRotation::Kind::kRotation) {
        EXPECT_EQ(Describe(busy[0]).find("key rotation"), std::string::npos) << Describe(busy[0]);
      }
    }
    const std::vector<Recovery> found = RecoverRotations(home.Path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, c.kind);
    EXPECT_EQ(Describe(found[0]).rfind(c.said, 0), 0u) << Describe(found[0]);
    EXPECT_FALSE(fs::exists(folder));
  }
}

// An entry of a staging folder's name that is no folder (here a named pipe of a profile nobody has) was made
// by no writer: it is reported and left alone, and the rotations of every other profile go on.
TEST(StagedRotationTest, APipeInPlaceOfAStagingFolderBlocksNoOtherProfile) {
  test::TempDir home;
  fs::create_directories(home.Path() / "keys" / "ghost");
  fs::create_directories(home.Path() / "keys" / "acme");
  const fs::path pipe = home.Path() / "keys" / "ghost" / std::string(kRotationDirName);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::vector<Recovery> found = RecoverRotations(home.Path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].outcome, Recovery::Outcome::kNotAFolder);
  EXPECT_EQ(found[0].profile, "ghost");
  std::ostringstream said;
  ASSERT_TRUE(ReportRecoveries(found, said).has_value());
  EXPECT_EQ(said.str(), "  " + pipe.native() +
                            " is not a staging folder but a pipe: no writer made it, so it is left alone; "
                            "remove it (until then no key rotation of profile 'ghost' can start)\n");
  EXPECT_TRUE(fs::is_fifo(pipe));

  auto other = StagedRotation::Begin(home.Path(), "acme");
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto own = StagedRotation::Begin(home.Path(), "ghost");
  ASSERT_FALSE(own.has_value());
  EXPECT_NE(own.error().Text().find("is not a staging folder but a pipe"), std::string::npos)
      << own.error().Text();
}

}  // namespace
}  // namespace quorvane::setup
