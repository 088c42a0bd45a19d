// quorvane-sign-dir run as a user runs it: the built binary in a temporary home with a published profile,
// timestamp authority doubles over HTTPS, and folders of files to sign.
#include <signal.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-sign-dir/deep_folder.h"
#include "cmd/quorvane-sign-dir/sidecar_batch.h"
#include "test/program_fixture.h"

namespace quorvane::signdir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SignDirProgramTest : public test::ProgramFixture {
 protected:
  test::RunResult SignDir(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
    return test::Run(test::ProgramPath("quorvane-sign-dir"), args, Env(std::move(env)));
  }
  fs::path Put(const std::string& rel, std::string_view bytes = "content\n") const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
    return p;
  }
  void ExpectSigned(const fs::path& file) const {
    auto ok = signer::testutil::VerifySidecar(file, file.native() + ".vrfy", profiles_[0], Resolver());
    EXPECT_TRUE(ok.has_value()) << file << ": " << ok.error().Text();
  }
  std::string Header(int n, std::string_view mode) const {
    return "Quorvane v1.1.0 — Batch Directory Signer\nFound " + std::to_string(n) + " file(s) to sign in " +
           root_.native() + " (" + std::string(mode) + ")\n";
  }
  // Masked replaces the stamped times and the duration, which differ on every run.
  static std::string Masked(std::string out) {
    out = std::regex_replace(out, std::regex(R"(\(stamped [^)]+\))"), "(stamped T)");
    return std::regex_replace(out, std::regex(R"(Done in [0-9]+\.[0-9]s)"), "Done in Ns");
  }

  fs::path root_ = home_.UserHome() / "site";
};

TEST_F(SignDirProgramTest, FlatRunSignsOnlyWhatTheRulesAllowAndEverySidecarVerifies) {
  StartTsas(1);
  InstallOne({Authority(0)});
  Put("report.pdf");
  Put("report.pdf.vrfy", "old");
  Put(".env");
  Put("notes");
  Put("key.PEM");
  Put("sub/inner.txt");
  auto run = SignDir({root_.native(), "--reason", "Release v2.1", "--location", "Berlin"});
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(Masked(run.stdout_text),
            Header(2, "flat") + "\nSigning as: " + nginx_->Did() + "#active\nReason:     Release v2.1\n" +
                "Location:   Berlin\nTimestamps: best effort from " + tsas_[0]->Did() + "\n\n" +
                "  [OK]   notes  (stamped T)\n  [OK]   report.pdf  (stamped T)\n\n" +
                "Done in Ns — 2 signed, 0 failed, 2 total\nTrusted timestamps: 2 of 2 signed files\n");
  ExpectSigned(root_ / "notes");
  ExpectSigned(root_ / "report.pdf");
  EXPECT_FALSE(fs::exists(root_ / ".env.vrfy"));
  EXPECT_FALSE(fs::exists(root_ / "sub/inner.txt.vrfy"));
  EXPECT_FALSE(fs::exists(root_ / "key.PEM.vrfy"));

  // A second run signs the same files again over their sidecars.
  const std::string first = ReadFile(root_ / "notes.vrfy");
  auto again = SignDir({root_.native(), "--no-timestamp"});
  ASSERT_EQ(again.exit_status, 0) << again.stdout_text;
  EXPECT_THAT(again.stdout_text, HasSubstr("  [OK]   notes  (no trusted timestamp)\n"));
  EXPECT_THAT(again.stdout_text, HasSubstr("Timestamps: off (--no-timestamp) — manifests carry this machine's "
                                           "clock only\n\n"));
  EXPECT_THAT(again.stdout_text, Not(HasSubstr("Trusted timestamps")));
  EXPECT_NE(ReadFile(root_ / "notes.vrfy"), first);
  ExpectSigned(root_ / "notes");
}

// Names up to the longest whose sidecar is still a legal name (250 bytes) are signed like any other.
TEST_F(SignDirProgramTest, LongNamesAreSigned) {
  InstallOne();
  const std::string long_name = std::string(236, 'n') + ".txt";
  const std::string longest = std::string(246, 'm') + ".txt";
  Put(long_name);
  Put(longest);
  auto run = SignDir({root_.native(), "--no-timestamp"});
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_THAT(Masked(run.stdout_text), HasSubstr("Done in Ns — 2 signed, 0 failed, 2 total\n"));
  ExpectSigned(root_ / long_name);
  ExpectSigned(root_ / longest);
}

TEST_F(SignDirProgramTest, RecursiveRunSkipsToolAndHiddenFolders) {
  StartTsas(1);
  InstallOne({Authority(0)});
  for (const char* rel : {"index.html", "a/b.txt", "a-b.txt", "node_modules/m.js", "venv/v.py",
                          "__pycache__/c.txt", ".git/HEAD", ".cache/x", "a/.hidden/y", "app.pyc"}) {
    Put(rel);
  }
  fs::create_directory_symlink(root_ / "a", root_ / "linked");
  auto run = SignDir({"--recursive", root_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(Masked(run.stdout_text),
              HasSubstr("  [OK]   a-b.txt  (stamped T)\n  [OK]   a/b.txt  (stamped T)\n"
                        "  [OK]   index.html  (stamped T)\n\nDone in Ns — 3 signed, 0 failed, 3 total\n"));
  EXPECT_THAT(run.stdout_text, StartsWith(Header(3, "recursive")));
  for (const char* rel : {"index.html", "a/b.txt", "a-b.txt"}) {
    ExpectSigned(root_ / rel);
  }
  EXPECT_FALSE(fs::exists(root_ / "node_modules/m.js.vrfy"));
  EXPECT_FALSE(fs::exists(root_ / "a/.hidden/y.vrfy"));
}

TEST_F(SignDirProgramTest, DryRunListsWithoutLoadingAProfile) {
  // No config.json at all: a dry run must not need one.
  for (const char* rel : {"z.log", "b.txt", "a/c.txt", "A.LOG"}) {
    Put(rel);
  }
  const struct {
    std::vector<std::string> flags;
    std::string listing;
  } cases[] = {
      {{}, "  A.LOG\n  b.txt\n  z.log\n"},
      {{"--exclude", "log"}, "  b.txt\n"},
      {{"--exclude", ".LOG"}, "  b.txt\n"},
      {{"-exclude=.log"}, "  b.txt\n"},
      {{"--exclude", "txt", "--exclude", "LOG"}, ""},
      {{"--recursive", "--exclude", ".log"}, "  a/c.txt\n  b.txt\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back("--dry-run");
    args.push_back(root_.native());
    auto run = SignDir(args);
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, "") << ::testing::PrintToString(c.flags);
    if (c.listing.empty()) {
      EXPECT_EQ(run.stdout_text, "No files to sign.\n");
      continue;
    }
    const int n = static_cast<int>(std::count(c.listing.begin(), c.listing.end(), '\n'));
    const bool recursive = !c.flags.empty() && c.flags.front() == "--recursive";
    EXPECT_EQ(run.stdout_text, Header(n, recursive ? "recursive" : "flat") +
                                   "\nDry run — files that would be signed:\n" + c.listing)
        << ::testing::PrintToString(c.flags);
  }
  EXPECT_FALSE(fs::exists(root_ / "b.txt.vrfy"));
}

TEST_F(SignDirProgramTest, HiddenStartFolderIsSignedFlatButNotWalked) {
  root_ = home_.UserHome() / ".site";
  Put("index.html");
  auto flat = SignDir({(root_.native() + "/"), "--dry-run"});
  EXPECT_EQ(flat.exit_status, 0);
  EXPECT_EQ(flat.stdout_text, Header(1, "flat") + "\nDry run — files that would be signed:\n  index.html\n");
  auto walked = SignDir({root_.native(), "--recursive"});
  EXPECT_EQ(walked.exit_status, 0);
  EXPECT_EQ(walked.stdout_text, "No files to sign.\n");
}

TEST_F(SignDirProgramTest, RequiredTimestampFromADeadAuthorityStopsTheRun) {
  StartTsas(1);
  InstallOne({DeadAuthority(true)});
  Put("a.txt");
  Put("b.txt");
  Put("c.txt");
  auto run = SignDir({root_.native(), "--tsa"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text, HasSubstr("Timestamps: required (--tsa) from did:web:127.0.0.1%3A"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  [FAIL] a.txt — trusted timestamp required but unavailable ("));
  EXPECT_THAT(Masked(run.stdout_text),
              HasSubstr("\nStopping: --tsa requires a trusted timestamp on every file and the authority did not "
                        "provide one; 2 file(s) left unsigned.\n\nDone in Ns — 0 signed, 1 failed, 3 total\n"
                        "Trusted timestamps: 0 of 0 signed files\n"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("b.txt")));
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_FALSE(fs::exists(root_ / (std::string(rel) + ".vrfy"))) << rel;
  }
}

TEST_F(SignDirProgramTest, BestEffortSignsWithoutTheDeadAuthoritysToken) {
  StartTsas(1);
  const config::TSAAuthority dead = DeadAuthority();
  InstallOne({dead});
  Put("a.txt");
  Put("b.txt");
  auto run = SignDir({root_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  [OK]   a.txt  (no trusted timestamp)\n"
                                         "  [OK]   b.txt  (no trusted timestamp)\n"));
  // The reasons are grouped by their text, which names the authority (and may carry a connect time, so the
  // two files need not share one line): the counts add up to the files without a token.
  const std::string summary = "Trusted timestamps: 0 of 2 signed files\n";
  const std::size_t at = run.stdout_text.find(summary);
  ASSERT_NE(at, std::string::npos) << run.stdout_text;
  const std::string reasons = run.stdout_text.substr(at + summary.size());
  const std::regex line(R"(  ([0-9]+) without: ([^\n]+)\n)");
  int total = 0;
  for (std::sregex_iterator it(reasons.begin(), reasons.end(), line), end; it != end; ++it) {
    total += std::stoi((*it)[1].str());
    EXPECT_THAT((*it)[2].str(), StartsWith(dead.did + ": "));
  }
  EXPECT_EQ(total, 2) << reasons;
  ExpectSigned(root_ / "a.txt");
  ExpectSigned(root_ / "b.txt");
}

// An authority that fails is asked once in a best-effort run: one line says the run goes on without it, the
// files after it are stamped by the others, and the summary tells the first failure from the files that did
// not ask.
TEST_F(SignDirProgramTest, BestEffortAsksAFailedAuthorityOncePerRun) {
  StartTsas(2);
  tsas_[0]->FailWith(test::TsaRoute::kTimestamp, 503, std::string(test::TsaDouble::kRateLimitBody));
  const struct {
    std::string_view name;
    std::vector<config::TSAAuthority> authorities;
    std::string_view file_line;
  } kCases[] = {
      {"with another authority", {Authority(0), Authority(1)}, "(stamped T)"},
      {"alone", {Authority(0)}, "(no trusted timestamp)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    profiles_.clear();  // the same profile, its keys and config.json made anew with these authorities
    published_.clear();
    InstallOne(c.authorities);
    for (const char* rel : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      Put(rel);
    }
    const int asked_before = tsas_[0]->Requests(test::TsaRoute::kTimestamp);
    auto run = SignDir({root_.native()});
    ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    EXPECT_EQ(tsas_[0]->Requests(test::TsaRoute::kTimestamp) - asked_before, 1);
    const std::string out = Masked(run.stdout_text);
    const std::string given_up = "  Timestamp authority " + tsas_[0]->Did() + " failed (tsa: ";
    ASSERT_NE(out.find(given_up), std::string::npos) << out;
    EXPECT_EQ(out.find(given_up), out.rfind(given_up)) << out;
    EXPECT_THAT(out, HasSubstr("; it is not asked again in this run\n  [OK]   a.txt  " + std::string(c.file_line) +
                               "\n  [OK]   b.txt  " + std::string(c.file_line) + "\n"));
    EXPECT_THAT(out, HasSubstr("Done in Ns — 4 signed, 0 failed, 4 total\n"));
    if (c.authorities.size() == 1) {
      EXPECT_THAT(out, HasSubstr("Trusted timestamps: 0 of 4 signed files\n"));
      EXPECT_THAT(out, HasSubstr("  3 without: " + tsas_[0]->Did() + ": not asked again in this run after it failed\n"));
      EXPECT_THAT(out, HasSubstr("  1 without: " + tsas_[0]->Did() + ": tsa: "));
    } else {
      EXPECT_THAT(out, HasSubstr("Trusted timestamps: 4 of 4 signed files\n"));
    }
    for (const char* rel : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      ExpectSigned(root_ / rel);
    }
  }
}

// A sidecar that cannot be put in place fails its own file, in its place among the lines, and the others are
// signed.
TEST_F(SignDirProgramTest, ASidecarThatCannotBePutInPlaceFailsOnlyItsFile) {
  InstallOne();
  Put("a.txt");
  Put("b.txt");
  Put("b.txt.vrfy/kept", "a folder where the sidecar should go");
  Put("c.txt");
  auto run = SignDir({root_.native(), "--no-timestamp"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(Masked(run.stdout_text),
              ::testing::MatchesRegex(".*\n  \\[OK\\]   a\\.txt  \\(no trusted timestamp\\)\n"
                                      "  \\[FAIL\\] b\\.txt — failed to create \\.vrfy file: rename [^\n]*\n"
                                      "  \\[OK\\]   c\\.txt  \\(no trusted timestamp\\)\n\n"
                                      "Done in Ns — 2 signed, 1 failed, 3 total\n"));
  ExpectSigned(root_ / "a.txt");
  ExpectSigned(root_ / "c.txt");
  EXPECT_EQ(ReadFile(root_ / "b.txt.vrfy/kept"), "a folder where the sidecar should go");

  // Signed on several threads, whose sidecars reach the batch in any order, each line still names what
  // became of its own file.
  const fs::path many = root_ / "many";
  std::string want;
  for (int i = 10; i < 50; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    Put("many/" + name);
    const bool blocked = i % 7 == 0;
    if (blocked) {
      Put("many/" + name + ".vrfy/kept");
    }
    want += blocked ? "  \\[FAIL\\] " + name + " — failed to create \\.vrfy file: rename [^\n]*\n"
                    : "  \\[OK\\]   " + name + "  \\(no trusted timestamp\\)\n";
  }
  auto at_once = SignDir({many.native(), "--no-timestamp"});
  EXPECT_EQ(at_once.exit_status, 1);
  EXPECT_THAT(Masked(at_once.stdout_text),
              ::testing::MatchesRegex(".*\n\n" + want + "\nDone in Ns — 34 signed, 6 failed, 40 total\n"));
}

// A run killed after any step of putting its sidecars in place leaves each sidecar as it was or whole and
// new, in every folder, whether its files were signed one after another (timestamps asked) or at once on
// several threads, where a kill stops the other threads amid their own files. The next run removes what the
// killed one left, so that no more than one temporary file per sidecar is ever found, and a run that is not
// killed signs everything and leaves nothing else behind.
TEST_F(SignDirProgramTest, ARunKilledAtAnyStepLeavesEachSidecarOldOrNew) {
  StartTsas(1);
  InstallOne({Authority(0)});
  const std::vector<std::string> few = {"a.txt", "b.txt", "sub/c.txt"};
  std::vector<std::string> many;  // more files than threads, in one folder
  for (int i = 10; i < 30; ++i) {
    many.push_back("m" + std::to_string(i) + ".txt");
  }
  const struct {
    std::string_view name;
    std::vector<std::string> rels;
    std::vector<std::string> flags;
    int steps;                     // each file written, synced and renamed, each folder flushed
    std::vector<int> kill_points;  // empty for every step
  } kCases[] = {
      {"one after another", few, {}, 3 * 3 + 2, {}},
      {"at once", few, {"--no-timestamp"}, 3 * 3 + 2, {}},
      {"at once, more files than threads", many, {"--no-timestamp"}, 20 * 3 + 1, {1, 5, 19, 20, 21, 40, 41, 60, 61}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    std::vector<std::string> args = {folder.native(), "--recursive"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    for (const std::string& rel : c.rels) {
      Put((folder / rel).lexically_relative(root_).native());
    }
    const auto folder_entries = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).native());
      }
      std::ranges::sort(names);
      return names;
    };
    // RunKilledAfter runs over old sidecars with the kill set at step n and checks what the run left.
    const auto run_killed_after = [&](int n) {
      SCOPED_TRACE(n);
      for (const std::string& rel : c.rels) {
        Put((folder / (rel + ".vrfy")).lexically_relative(root_).native(), "old");
      }
      auto run = SignDir(args, {std::string(kKillAfterVariable) + "=" + std::to_string(n)});
      for (const std::string& rel : c.rels) {
        if (ReadFile(folder / (rel + ".vrfy")) != "old") {
          ExpectSigned(folder / rel);
        }
      }
      const auto left = std::ranges::count_if(folder_entries(), [](const std::string& rel) {
        return fs::path(rel).filename().native().starts_with('.') && rel.ends_with(".tmp");
      });
      EXPECT_LE(left, std::ssize(c.rels));
      if (n == std::ssize(c.rels)) {
        EXPECT_EQ(left, std::ssize(c.rels)) << "every file staged, none synced";
      }
      if (run.term_signal == 0) {
        EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
        return false;
      }
      EXPECT_EQ(run.term_signal, SIGKILL);
      return true;
    };
    if (c.kill_points.empty()) {
      int killed = 0;
      for (int n = 1; n <= c.steps + 1 && run_killed_after(n); ++n) {
        ++killed;
      }
      EXPECT_EQ(killed, c.steps);
    } else {
      for (int n : c.kill_points) {
        EXPECT_TRUE(run_killed_after(n));
      }
      EXPECT_FALSE(run_killed_after(c.steps + 1));
    }
    auto run = SignDir(args);
    ASSERT_EQ(run.exit_status, 0) << run.stdout_text;
    std::set<std::string> want;  // the files, their sidecars and the folders between
    for (const std::string& rel : c.rels) {
      ExpectSigned(folder / rel);
      want.insert({rel, rel + ".vrfy"});
      for (fs::path up = fs::path(rel).parent_path(); !up.empty(); up = up.parent_path()) {
        want.insert(up.native());
      }
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>(want.begin(), want.end()));
  }
}

// A folder the walk cannot open is not signed, but the run says so on standard error; the counts and the
// status stay those of the files found.
TEST_F(SignDirProgramTest, UnreadableFolderIsWarnedAbout) {
  StartTsas(1);
  InstallOne({Authority(0)});
  Put("a.txt");
  fs::create_directories(root_ / "deep");
  const testutil::DeepFolder deep(root_ / "deep");
  ASSERT_TRUE(deep.ok());
  auto run = SignDir({root_.native(), "--recursive", "--no-timestamp"});
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  EXPECT_THAT(run.stderr_text, StartsWith("Warning: cannot read " + root_.native() + "/deep/"));
  EXPECT_THAT(Masked(run.stdout_text), HasSubstr("Done in Ns — 1 signed, 0 failed, 1 total\n"));
  ExpectSigned(root_ / "a.txt");
}

// A pipe or a device is no document: the run neither waits on it nor signs it, and says so like any entry it
// cannot read, flat and in a tree.
TEST_F(SignDirProgramTest, PipesAndDevicesAreWarnedAboutAndNotCollected) {
  InstallOne();
  Put("a.txt");
  fs::create_directories(root_ / "sub");
  const test::NoDocuments top = test::MakeNoDocuments(root_);
  const test::NoDocuments below = test::MakeNoDocuments(root_ / "sub");
  auto warning = [](const fs::path& p) { return "Warning: cannot read " + p.native() + ": not a regular file\n"; };
  const struct {
    std::string_view mode;
    std::vector<fs::path> warned;
  } kCases[] = {
      {"flat", {top.device, top.pipe}},
      {"recursive", {top.device, top.pipe, below.device, below.pipe}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> args = {root_.native(), "--no-timestamp"};
    if (c.mode == "recursive") {
      args.push_back("--recursive");
    }
    // The limit is far above what the run takes; a run that waits on a pipe meets it.
    auto run = test::Run(test::ProgramPath("quorvane-sign-dir"), args, Env(), "", std::chrono::seconds(20));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    std::string want;
    for (const fs::path& p : c.warned) {
      want += warning(p);
    }
    EXPECT_EQ(run.stderr_text, want);
    EXPECT_THAT(run.stdout_text, StartsWith(Header(1, c.mode)));
    EXPECT_THAT(Masked(run.stdout_text), HasSubstr("Done in Ns — 1 signed, 0 failed, 1 total\n"));
    for (const fs::path& p : {top.pipe, top.device, below.pipe, below.device}) {
      EXPECT_FALSE(fs::exists(p.native() + ".vrfy")) << p;
    }
  }
  ExpectSigned(root_ / "a.txt");
}

TEST_F(SignDirProgramTest, SignerThatCannotBeMadeEndsTheRun) {
  Put("a.txt");  // no config.json in the home
  auto run = SignDir({root_.native()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("\nError: initializing signer: "));
  EXPECT_EQ(run.stdout_text, Header(1, "flat"));
}

// A change of the profile's keys that a killed writer left midway (its journal still there) is finished
// before the batch reads them, and said; the files are then signed with the whole set.
TEST_F(SignDirProgramTest, AChangeOfTheKeysAKilledWriterLeftIsFinishedFirst) {
  InstallOne();
  const std::string name = profiles_[0].wanted.name;
  fs::create_directories(profiles_[0].dir / ".rotation");
  std::ofstream(profiles_[0].dir / ".rotation" / "journal.json") << R"({"profile":")" << name << R"(","moves":[]})";
  Put("a.txt");
  auto run = SignDir({root_.native(), "--no-timestamp"});
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr(Header(1, "flat") + "  Finished an interrupted key rotation of profile '" +
                                         name + "'"));
  EXPECT_FALSE(fs::exists(profiles_[0].dir / ".rotation"));
  ExpectSigned(root_ / "a.txt");
}

TEST_F(SignDirProgramTest, PathsThatAreNoFolder) {
  fs::create_directories(root_ / "empty");
  const fs::path file = Put("file.txt");
  auto empty = SignDir({(root_ / "empty").native(), "--dry-run"});
  EXPECT_EQ(empty.exit_status, 0);
  EXPECT_EQ(empty.stdout_text, "No files to sign.\n");
  EXPECT_EQ(empty.stderr_text, "");
  for (const fs::path& p : {file, root_ / "missing"}) {
    auto run = SignDir({p.native()});
    EXPECT_EQ(run.exit_status, 1) << p;
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, "Error: '" + p.native() + "' is not a directory.\n");
  }
}

TEST_F(SignDirProgramTest, VersionUsageAndBadFlags) {
  auto version = SignDir({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.stdout_text, "quorvane-sign-dir v1.1.0\n");
  auto none = SignDir({"--recursive"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_THAT(none.stderr_text, StartsWith("Usage: quorvane-sign-dir <directory> [flags]\n\nFlags:\n"));
  EXPECT_THAT(none.stderr_text, HasSubstr("additional extension to skip (repeatable, e.g. --exclude .log)"));
  EXPECT_THAT(none.stderr_text, HasSubstr("\nExamples:\n  quorvane-sign-dir ./content --profile finance"));
  auto help = SignDir({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.stderr_text, HasSubstr("Usage: quorvane-sign-dir"));
  auto bad = SignDir({"--no-such-flag", "."});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_THAT(bad.stderr_text, HasSubstr("Usage: quorvane-sign-dir"));
  // One folder per run: a second is a usage error too.
  auto two = SignDir({".", "..", "--dry-run"});
  EXPECT_EQ(two.exit_status, 2);
  EXPECT_EQ(two.stdout_text, "");
  EXPECT_THAT(two.stderr_text, StartsWith("unexpected argument \"..\": quorvane-sign-dir takes one directory\n"
                                          "Usage: quorvane-sign-dir <directory> [flags]\n"));
}

}  // namespace
}  // namespace quorvane::signdir
