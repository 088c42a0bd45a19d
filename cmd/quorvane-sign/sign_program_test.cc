// quorvane-sign run as a user runs it, without a terminal: the built binary in a temporary home, its DID
// document on nginx and timestamp authority doubles over HTTPS.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/program_fixture.h"
#include "internal/signer/signer.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::sign {
namespace {

using SignProgramFixture = test::ProgramFixture;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using SignProgramTest = SignProgramFixture;

// Checks single runs of the program by their exit status, their two output streams and the sidecar
// they leave. A test first arranges the surroundings through the fixture (profiles, what is
// published, how the timestamp authorities behave), then calls Sign and compares the text, and
// ExpectVerifies checks the sidecar against the profile that should have signed. Profiles and
// authorities are addressed by index, so the order in which they are added matters. Lines builds
// expected output and ends each line with a newline, the last one included.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  return out;
}

TEST_F(SignProgramTest, WithoutATokenPrintsTheSignersClockLine) {
  StartTsas(1);
  InstallOne({Authority(0)});
  auto run = Sign({doc_.native(), "--no-timestamp"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text, Lines({"Signed: " + Sidecar(), "  DID:     " + nginx_->Did(), "  Key ID:  active",
                                    "  Time:    signer's clock only — no trusted timestamp (--no-timestamp)",
                                    "  Note:    without a trusted time this signature stops verifying once key "
                                    "#active is retired (its next rotation, or the removal of its profile)"}));
  ExpectVerifies(profiles_[0]);
  // The authority is configured and running, so a count of zero shows that --no-timestamp kept the
  // program from asking, not that there was nobody to ask.
  EXPECT_EQ(tsas_[0]->Requests(test::TsaRoute::kTimestamp), 0);
}

TEST_F(SignProgramTest, OneTokenNamesItsAuthority) {
  StartTsas(1);
  InstallOne({Authority(0)});
  auto run = Sign({doc_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  // The token's time cannot be known beforehand, so it is read back from the sidecar, and the
  // printed line has to repeat it exactly.
  auto written = vrfy::Parse(Sidecar());
  ASSERT_TRUE(written.has_value());
  // An assertion, not an expectation, because the next statement indexes the first proof.
  ASSERT_EQ(written->timestamp_proofs.size(), 1u);
  EXPECT_EQ(run.stdout_text,
            Lines({"Signed: " + Sidecar(), "  DID:     " + nginx_->Did(), "  Key ID:  active",
                   "  Time:    " + written->timestamp_proofs[0].time + " (trusted timestamp, " + tsas_[0]->Did() + ")"}));
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignProgramTest, ThreeTokensGiveTheEarliestTimeAndTheAuthoritiesInTokenOrder) {
  StartTsas(3);
  // Offsets of -1, -3 and -2 seconds put the authorities in the time order 1, 2, 0. The output
  // must list them that way and not in the configured order 0, 1, 2.
  tsas_[0]->SetClockOffset(-1s);
  tsas_[1]->SetClockOffset(-3s);
  tsas_[2]->SetClockOffset(-2s);
  tsas_[0]->SetDelay(700ms);  // the slowest answers last but is still listed by its time
  tsas_[2]->SetDelay(300ms);
  InstallOne({Authority(0), Authority(1), Authority(2)});
  auto run = Sign({doc_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  auto written = vrfy::Parse(Sidecar());
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->timestamp_proofs.size(), 3u);
  // The time shown is that of the first proof in the sidecar, which is the earliest because the
  // proofs are ordered by time.
  EXPECT_EQ(run.stdout_text,
            Lines({"Signed: " + Sidecar(), "  DID:     " + nginx_->Did(), "  Key ID:  active",
                   "  Time:    " + written->timestamp_proofs[0].time + " (3 trusted timestamps agree: " +
                       tsas_[1]->Did() + ", " + tsas_[2]->Did() + ", " + tsas_[0]->Did() + ")"}));
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignProgramTest, BestEffortWithFailingAuthoritiesWarnsAndSigns) {
  StartTsas(2);
  const config::TSAAuthority dead = DeadAuthority();
  // Of three authorities one cannot be reached and this one answers 429, which leaves a single
  // token from authority 0. Best effort needs no more than that to give a trusted time.
  tsas_[1]->FailWith(test::TsaRoute::kTimestamp, 429, std::string(test::TsaDouble::kRateLimitBody));
  InstallOne({dead, Authority(0), Authority(1)});
  auto run = Sign({doc_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // In the plain presentation, authorities that failed are listed inside the result block on
  // standard output, so standard error stays empty.
  EXPECT_EQ(run.stderr_text, "");
  // A pattern is used because the time and the error details vary from run to run. Each [^\n] part
  // keeps a warning on its own line, and the two warnings must come in the order in which the
  // authorities are configured.
  const std::regex want("Signed: .*\n  DID:     .*\n  Key ID:  active\n"
                        "  Time:    \\S+ \\(trusted timestamp, " + tsas_[0]->Did() + "\\)\n"
                        "  Warning: timestamp authority unavailable: " + dead.did + ": tsa: [^\n]+\n"
                        "  Warning: timestamp authority unavailable: " + tsas_[1]->Did() + ": tsa: [^\n]*"
                        "rate limit exceeded, retry in 30s[^\n]*\n");
  EXPECT_TRUE(std::regex_match(run.stdout_text, want)) << run.stdout_text;
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignProgramTest, ARequiredAuthorityThatFailsWritesNothingAndKeepsTheOldSidecar) {
  StartTsas(1);
  const config::TSAAuthority dead = DeadAuthority(/*required=*/true);
  // Authority 0 works, so the failure comes from the required one alone: a token from another
  // authority does not make up for it.
  InstallOne({Authority(0), dead});
  std::ofstream(Sidecar()) << "older sidecar";
  // Replacing is allowed explicitly, so the old text can survive only because the run gave up
  // before writing the sidecar.
  auto run = Sign({doc_.native(), "--if-exists", "replace"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_THAT(run.stderr_text, StartsWith("Error: trusted timestamp required but unavailable (" + dead.did + ": tsa: "));
  EXPECT_THAT(run.stderr_text, ::testing::EndsWith("); pass --no-timestamp to sign without one\n"));
  // One newline means the whole failure, advice included, fits on one line.
  EXPECT_EQ(std::ranges::count(run.stderr_text, '\n'), 1);
  EXPECT_EQ(ReadFile(Sidecar()), "older sidecar");
}

// The hash and nonce stay with the authority asked: a 307 or 308 to another origin is a failure naming
// where it led, and the other authority hears nothing.
TEST_F(SignProgramTest, AnAuthorityRedirectingToAnotherOriginFailsNamingTheTarget) {
  StartTsas(2);
  InstallOne({Authority(0, /*required=*/true)});
  const std::string elsewhere = "https://localhost:" + tsas_[1]->Url().substr(tsas_[1]->Url().rfind(':') + 1);
  // In HTTP these two codes tell a client to repeat the POST with its body unchanged, so following
  // either would send the request itself to the other host.
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    tsas_[0]->RedirectTo(elsewhere, status);
    auto run = Sign({doc_.native(), "--if-exists", "replace"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, HasSubstr("redirect of a POST to \"" + elsewhere + "/timestamp\" refused: another "
                                           "origin than " + tsas_[0]->Url()));
    // This also holds for the second status, so neither round may leave a sidecar for the next.
    EXPECT_FALSE(std::filesystem::exists(Sidecar()));
  }
  // Counted after both rounds: the refusal has to come before any contact with the target.
  EXPECT_EQ(tsas_[1]->Requests(test::TsaRoute::kTimestamp), 0);
}

TEST_F(SignProgramTest, DriftOf61SecondsFailsAgainstTheDefaultLimit) {
  StartTsas(2);
  // The clock is read once for both authorities, so their times differ by exactly 61 seconds,
  // printed as 1m1s, and the whole message can be written out in advance.
  const text::Time now = text::Time::Now();
  EditTime(0, now);
  EditTime(1, now.Add(61s));
  InstallOne({Authority(0), Authority(1)});
  const std::string disagreement = "timestamp authorities disagree by 1m1s (" + tsas_[0]->Did() + " says " +
                                   now.UTC().FormatRFC3339Nano() + ", " + tsas_[1]->Did() + " says " +
                                   now.Add(61s).UTC().FormatRFC3339Nano() + "); one is faulty or lying";

  // With --tsa a timestamp is demanded, so the disagreement ends the run and no sidecar is
  // written.
  auto demanded = Sign({doc_.native(), "--tsa"});
  EXPECT_EQ(demanded.exit_status, 1);
  EXPECT_EQ(demanded.stderr_text, "Error: " + disagreement + "\n");
  EXPECT_FALSE(std::filesystem::exists(Sidecar()));

  // Without the flag the same disagreement is no failure. Neither token is used, and the message
  // becomes the reason in brackets on the Time line.
  auto best_effort = Sign({doc_.native()});
  ASSERT_EQ(best_effort.exit_status, 0) << best_effort.stderr_text;
  EXPECT_THAT(best_effort.stdout_text,
              HasSubstr("  Time:    signer's clock only — no trusted timestamp (" + disagreement + ")\n"));
  ExpectVerifies(profiles_[0]);
}

// A token dated far from this computer's clock would date the document wrongly for every verifier: a demanded
// timestamp fails naming both times, and in best-effort mode the token is left out, saying why.
TEST_F(SignProgramTest, ATokenFarFromTheLocalClockIsRefused) {
  StartTsas(1);
  InstallOne({Authority(0)});
  // Both cases and the last check below count from this one reading, so the expected token times
  // can be formatted exactly.
  const text::Time now = text::Time::Now();
  const struct {
    std::string_view name;
    text::Time at;
    std::string_view side;
  } kCases[] = {
      {"ten years ahead", now.Add(24h * 3650), "ahead of"},
      {"five years behind", now.Add(-24h * 1825), "behind"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EditTime(0, c.at);
    // The message is checked in pieces, because between clock and tail stands the program's own
    // reading of the local time, which the test cannot predict.
    const std::string refusal = tsas_[0]->Did() + ": tsa: token time " + c.at.UTC().FormatRFC3339Nano() + " is ";
    const std::string clock = std::string(" ") + std::string(c.side) + " the local clock (";
    const std::string tail = "), more than 5m0s; the authority's clock or this computer's is wrong";

    // A demanded timestamp turns the refused token into a failed run, and the message ends with
    // the flag that would allow signing without one.
    auto demanded = Sign({doc_.native(), "--tsa"});
    EXPECT_EQ(demanded.exit_status, 1);
    EXPECT_THAT(demanded.stderr_text, StartsWith("Error: trusted timestamp required but unavailable (" + refusal));
    EXPECT_THAT(demanded.stderr_text, HasSubstr(clock));
    EXPECT_THAT(demanded.stderr_text, HasSubstr(tail + "); pass --no-timestamp to sign without one\n"));
    EXPECT_FALSE(std::filesystem::exists(Sidecar()));

    auto best_effort = Sign({doc_.native()});
    ASSERT_EQ(best_effort.exit_status, 0) << best_effort.stderr_text;
    EXPECT_THAT(best_effort.stdout_text, HasSubstr("  Time:    signer's clock only — no trusted timestamp (" + refusal));
    EXPECT_THAT(best_effort.stdout_text, HasSubstr(tail + ")\n"));
    auto written = vrfy::Parse(Sidecar());
    ASSERT_TRUE(written.has_value());
    // Checks the file as well as the printed line: a refused token must not end up in the sidecar.
    EXPECT_TRUE(written->timestamp_proofs.empty());
    // The next case first expects its failing --tsa run to leave no sidecar, so the one written
    // here has to go.
    std::filesystem::remove(Sidecar());
  }

  // Four minutes off is within what clocks may disagree by.
  EditTime(0, now.Add(4min));
  // The base time was read at the start of the test, so by now the token is a little less than
  // four minutes ahead, inside the five-minute limit.
  auto near = Sign({doc_.native(), "--tsa"});
  EXPECT_EQ(near.exit_status, 0) << near.stderr_text;
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignProgramTest, IfExistsDecidesAboutAnExistingSidecar) {
  InstallOne();
  // keep without a sidecar signs.
  auto first = Sign({doc_.native(), "--no-timestamp", "--if-exists", "keep"});
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  EXPECT_THAT(first.stdout_text, StartsWith("Signed: "));
  // Puts a recognisable text in place of the real signature, so the runs below can show whether
  // they touched it.
  std::ofstream(Sidecar()) << "mark";

  // keep with one: the kept line, nothing loaded (a broken config.json would fail any load).
  const std::string config = home_.Read("config.json");
  home_.Write("config.json", "{broken");
  // RunSign returns on keep before it resolves a profile or makes a signer, which is why the
  // broken file does no harm. The flag is also given in its form with an equals sign here.
  auto kept = Sign({doc_.native(), "--if-exists=keep"});
  EXPECT_EQ(kept.exit_status, 0);
  EXPECT_EQ(kept.stdout_text, "Kept existing signature: " + Sidecar() + "\n");
  EXPECT_EQ(kept.stderr_text, "");
  // The remaining runs do sign, so they need the configuration back.
  home_.Write("config.json", config);

  // ask without a terminal replaces without asking, and reads nothing.
  auto asked = Sign({doc_.native(), "--no-timestamp"}, "2\n");
  ASSERT_EQ(asked.exit_status, 0) << asked.stderr_text;
  EXPECT_EQ(asked.stderr_text, "");
  EXPECT_THAT(asked.stdout_text, StartsWith("Signed: "));
  ExpectVerifies(profiles_[0]);

  // Marked again, so that a sidecar that verifies can only come from the replacing run.
  std::ofstream(Sidecar()) << "mark";
  auto replaced = Sign({doc_.native(), "--no-timestamp", "--if-exists", "replace"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.stderr_text;
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignProgramTest, ABadIfExistsValueIsExitStatusTwo) {
  InstallOne();
  // The flag's value is matched exactly: KEEP is refused here although the prompt on a terminal
  // takes it, and so is an empty value. The one with a quote in it checks that the message escapes
  // what it repeats.
  for (std::string value : {"maybe", "KEEP", "", "a\"b"}) {
    SCOPED_TRACE(value);
    auto run = Sign({doc_.native(), "--if-exists", value});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, "Error: --if-exists must be ask, replace or keep (got " + text::Quote(value) + ")\n");
  }
  // The document is still alone in its folder, so no refused run wrote a sidecar.
  EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
  // Without a document the value is not looked at.
  auto overview = Sign({"--if-exists", "maybe"});
  EXPECT_EQ(overview.exit_status, 0);
  EXPECT_THAT(overview.stdout_text, StartsWith("Quorvane v1.2.0 — Universal Document Signer\n"));
}

TEST_F(SignProgramTest, LocalSkipsThePublicationCheck) {
  // With the only profile unpublished, there is no DID document to fetch and the check has to
  // fail.
  AddProfile("acme", "active", /*publish=*/false);
  Install("acme");
  // A failed check is a warning and not an error: the exit status stays 0 and the document is
  // signed.
  auto checked = Sign({doc_.native(), "--no-timestamp"});
  ASSERT_EQ(checked.exit_status, 0) << checked.stderr_text;
  // The warning keeps its own lines: no "\n" written out where a line should break.
  EXPECT_THAT(checked.stderr_text, StartsWith("Warning: could not resolve DID: " + nginx_->Did() +
                                              "\n  Remote URL tried: " + nginx_->Url("/.well-known/did.json") +
                                              "\n  No usable cached copy"));
  EXPECT_THAT(checked.stderr_text, Not(HasSubstr("\\n")));
  EXPECT_THAT(checked.stdout_text, StartsWith("Signed: "));

  // With --local RunSign takes the branch that skips the check, so the warning from the first run
  // is gone. The sidecar of that run is still there and is replaced without a question, as there
  // is no terminal.
  auto local = Sign({doc_.native(), "--no-timestamp", "--local"});
  ASSERT_EQ(local.exit_status, 0) << local.stderr_text;
  EXPECT_EQ(local.stderr_text, "");
  // The Mode line is appended last, after the Note about the missing timestamp.
  EXPECT_THAT(local.stdout_text, ::testing::EndsWith("(--no-timestamp)\n  Note:    " +
                                                     signer::UntimedSignatureNote("active") +
                                                     "\n  Mode:    local (DID verification skipped)\n"));
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignProgramTest, AKeyMissingFromThePublishedDocumentIsAWarningOnly) {
  // Publishing only this profile gives the DID a document that resolves but lacks the key
  // "active", a different failure from having no document at all.
  AddProfile("old", "old");
  AddProfile("acme", "active", /*publish=*/false);
  Install("acme");
  auto run = Sign({doc_.native(), "--no-timestamp"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // Matched in full, since this text holds nothing that varies: the key, the DID and the advice on
  // a second line.
  EXPECT_EQ(run.stderr_text, "Warning: key 'active' not found in published DID document for " + nginx_->Did() +
                                 ".\nEnsure the DID document is updated and deployed.\n");
  ExpectVerifies(profiles_[1]);
}

// A home whose signing key is not the one its DID document publishes under the same id: both outputs warn
// with the advice and never pass the check, and the document is still signed.
TEST_F(SignProgramTest, APublishedKeyThatIsNotThisHomesIsAWarningOnly) {
  AddProfile("elsewhere", "active");                   // the key nginx serves for the DID
  AddProfile("acme", "active", /*publish=*/false);  // this home's own key of the same id
  Install("acme");
  const std::string warning = "key 'active' in the published DID document for " + nginx_->Did() +
                              " is not this profile's signing key.\nEnsure the DID document is updated and deployed.";
  // The key id is found in the published document, so a check by id alone would pass; the warning
  // shows that the key itself is compared.
  auto plain = Sign({doc_.native(), "--no-timestamp"});
  ASSERT_EQ(plain.exit_status, 0) << plain.stderr_text;
  EXPECT_EQ(plain.stderr_text, "Warning: " + warning + "\n");
  EXPECT_THAT(plain.stdout_text, StartsWith("Signed: " + Sidecar() + "\n"));
  ExpectVerifies(profiles_[1]);

  // Removed so that the last verification is of a sidecar written by the verbose run.
  std::filesystem::remove(Sidecar());
  auto verbose = Sign({doc_.native(), "--no-timestamp", "--verbose"});
  ASSERT_EQ(verbose.exit_status, 0) << verbose.stderr_text;
  // The verbose report carries the warning itself on standard output, so nothing is repeated on
  // standard error, where the plain run puts it.
  EXPECT_EQ(verbose.stderr_text, "");
  // The heading of the signing steps follows directly, which shows that the run went on after the
  // warning.
  EXPECT_THAT(verbose.stdout_text,
              HasSubstr("[did publication check]\n  [WARN] " + warning +
                        "\n         Signing will proceed, but verifiers cannot resolve the DID yet.\n\n[signing steps]\n"));
  EXPECT_THAT(verbose.stdout_text, Not(HasSubstr("[PASS] key #active present")));
  ExpectVerifies(profiles_[1]);
}

// With the site down, the publication check does not pass on the home's did.json or a snapshot of the
// cache: it warns, saying which answered, also for a department key that was never deployed and that only
// the local did.json holds. The documents are still signed.
TEST_F(SignProgramTest, WithTheSiteDownTheCheckWarnsWhereTheDocumentCameFrom) {
  AddProfile("acme", "active");
  // The key of sales is never deployed, so no fetched document can contain it.
  AddProfile("sales", "sales", /*publish=*/false);
  Install("acme");
  // Built from both profiles, this local copy knows the sales key that the published document
  // lacks.
  const std::filesystem::path local =
      home_.Write("did.json", test::DocumentText(nginx_->Did(), profiles_));
  auto up = Sign({doc_.native(), "--no-timestamp"});  // fetches the published document, and keeps a snapshot
  ASSERT_EQ(up.exit_status, 0) << up.stderr_text;
  EXPECT_EQ(up.stderr_text, "");

  // From here on the site no longer answers, and what the program finds must come from this home.
  nginx_->GoDown();
  // Only the beginning and the end of the warning are compared, because the network error between
  // them depends on how the connection fails.
  const std::string not_fetched = "Warning: DID document for " + nginx_->Did() + " could not be fetched from " +
                                  nginx_->Url("/.well-known/did.json") + ": ";
  const std::string advice = " answered. Ensure the DID document is updated and deployed.\n";
  // One key was published and the other was not, yet both get the same warning: a local copy is no
  // evidence of what is online.
  for (std::string_view profile : {"acme", "sales"}) {
    SCOPED_TRACE(profile);
    auto down = Sign({doc_.native(), "--no-timestamp", "--if-exists", "replace", "--profile", std::string(profile)});
    ASSERT_EQ(down.exit_status, 0) << down.stderr_text;
    EXPECT_THAT(down.stderr_text, StartsWith(not_fetched));
    EXPECT_THAT(down.stderr_text, ::testing::EndsWith("\nOnly the local copy " + local.native() + advice));
    EXPECT_THAT(down.stdout_text, StartsWith("Signed: " + Sidecar() + "\n"));
  }
  // The verbose report must hold to the same rule and not mark the document as resolvable on the
  // strength of a local copy.
  auto verbose = Sign({doc_.native(), "--no-timestamp", "--if-exists", "replace", "--verbose"});
  ASSERT_EQ(verbose.exit_status, 0) << verbose.stderr_text;
  EXPECT_THAT(verbose.stdout_text, HasSubstr("[did publication check]\n  [WARN] DID document for " + nginx_->Did() +
                                             " could not be fetched from "));
  EXPECT_THAT(verbose.stdout_text, Not(HasSubstr("[PASS] DID document resolvable")));

  // With the local file gone, the snapshot kept by the first run is what remains to answer, and
  // the warning has to name that source instead.
  std::filesystem::remove(local);
  auto cached = Sign({doc_.native(), "--no-timestamp", "--if-exists", "replace"});
  ASSERT_EQ(cached.exit_status, 0) << cached.stderr_text;
  EXPECT_THAT(cached.stderr_text, StartsWith(not_fetched));
  EXPECT_THAT(cached.stderr_text, HasSubstr("\nOnly a cached copy ("));  // "less than a minute old", as a rule
  EXPECT_THAT(cached.stderr_text, ::testing::EndsWith(" old)" + advice));
  ExpectVerifies(profiles_[0]);
}

// Flags may follow the document (a second file is a usage error: ASecondFileIsAUsageError).
TEST_F(SignProgramTest, FlagsMayFollowTheDocument) {
  InstallOne();
  // Covers two ways of writing a flag: two dashes with the value as the next argument, and one
  // dash with the value after an equals sign.
  auto run = Sign({doc_.native(), "--reason", "final approval", "-location=Lyon", "--no-timestamp"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  auto written = vrfy::Parse(Sidecar());
  ASSERT_TRUE(written.has_value());
  // Read from the parsed sidecar, so this checks that the values reach the signed payload and not
  // just that the flags are accepted.
  EXPECT_EQ(written->payload.reason, "final approval");
  EXPECT_EQ(written->payload.location, "Lyon");
  EXPECT_FALSE(std::filesystem::exists(docs_ / "extra.pdf.vrfy"));
}

TEST_F(SignProgramTest, MetadataComesFromTheEnvironment) {
  InstallOne();
  // The metadata is one JSON object in an environment variable. Its extra numeric member n does
  // not keep the others from being read.
  auto run = Sign({doc_.native(), "--no-timestamp"}, "",
                  {R"(QUORVANE_METADATA={"subject":"Q3 figures","source_email":"cfo@acme.example","n":3})"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  auto written = vrfy::Parse(Sidecar());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->payload.subject, "Q3 figures");
  EXPECT_EQ(written->payload.source_email, "cfo@acme.example");

  // Text that is not JSON is dropped without a word: the run signs, warns of nothing and leaves
  // the subject empty.
  auto broken = Sign({doc_.native(), "--no-timestamp"}, "", {"QUORVANE_METADATA={not json"});
  ASSERT_EQ(broken.exit_status, 0) << broken.stderr_text;
  EXPECT_EQ(broken.stderr_text, "");
  // Parsed again because the second run replaced the sidecar; an empty subject shows that nothing
  // of "Q3 figures" was carried over.
  written = vrfy::Parse(Sidecar());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->payload.subject, "");
}

TEST_F(SignProgramTest, WhatCannotBeSignedIsOneClearLineAndExitOne) {
  InstallOne();
  std::filesystem::create_directory(docs_ / "folder");
  std::string unreadable = (docs_ / "secret.pdf").native();
  // The file gets content and then loses all its permissions, so the failure comes from reading it
  // and not from its being empty or absent.
  std::ofstream(unreadable) << "x";
  ::chmod(unreadable.c_str(), 0);
  if (::geteuid() == 0) {
    unreadable = "/proc/self/mem";  // root reads any file; this one fails on read
  }
  // Only regular files are documents: a pipe without a writer or a device is refused at once, not waited on
  // or signed.
  const test::NoDocuments special = test::MakeNoDocuments(docs_);
  // Builds the full error line for a path that exists but is no regular file; the folder, the pipe
  // and the device share it.
  auto not_regular = [](const std::filesystem::path& p) {
    return "Error: failed to open file for hashing: open " + p.native() + ": not a regular file\n";
  };
  const struct {
    std::string_view name;
    std::string path;
    std::string want;
  } kCases[] = {
      {"missing", (docs_ / "absent.pdf").native(),
       "Error: failed to open file for hashing: open " + (docs_ / "absent.pdf").native() +
           ": no such file or directory\n"},
      {"directory", (docs_ / "folder").native(), not_regular(docs_ / "folder")},
      {"named pipe", special.pipe.native(), not_regular(special.pipe)},
      {"device", special.device.native(), not_regular(special.device)},
      {"unreadable", unreadable, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The limit is far above what a refusal takes; a program that waits on the pipe meets it.
    auto run = test::Run(test::ProgramPath("quorvane-sign"), {c.path, "--no-timestamp"}, Env(), "", 20s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stdout_text, "");
    // The unreadable case has no fixed text, as the failure differs between an ordinary user and
    // root. It still has to pass the general checks below.
    if (!c.want.empty()) {
      EXPECT_EQ(run.stderr_text, c.want);
    }
    EXPECT_THAT(run.stderr_text, StartsWith("Error: "));
    // Exactly one line, so neither a publication warning nor a second error may come with the
    // refusal.
    EXPECT_EQ(std::ranges::count(run.stderr_text, '\n'), 1) << run.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(c.path + ".vrfy"));
  }
  // Lists what the test itself put in the folder, and no sidecar beside any of it.
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "device", "folder", "pipe", "secret.pdf"}));

  // The file is checked before the network: with the signer's web host gone, a missing file, a folder or
  // standard input is still the one line, and nothing is said of the DID document.
  const test::EnvVars env = Env();
  // RunSign opens the document before it checks publication. With the server gone, a check made
  // too early would show up as an extra warning in front of the error.
  nginx_.reset();
  const std::string paths[] = {(docs_ / "absent.pdf").native(), (docs_ / "folder").native(), "/dev/stdin"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Neither --local nor --no-timestamp is passed, so nothing but the order of the steps keeps
    // these runs off the network.
    auto run = test::Run(test::ProgramPath("quorvane-sign"), {path}, env, "", 20s);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_THAT(run.stderr_text, StartsWith("Error: failed to open file for hashing: open "));
    EXPECT_EQ(std::ranges::count(run.stderr_text, '\n'), 1) << run.stderr_text;
  }
}

TEST_F(SignProgramTest, ConfigurationFailuresAreOneErrorAndExitOne) {
  // No profile has been installed yet, so there is no config.json to read.
  auto missing = Sign({doc_.native()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(missing.stderr_text, StartsWith("Error: failed to read config.json: "));
  EXPECT_EQ(std::ranges::count(missing.stderr_text, '\n'), 1) << missing.stderr_text;

  InstallOne();
  // The configuration is sound this time and only the name is unknown; the message then lists the
  // profiles that could be chosen, with their addresses.
  auto unknown = Sign({doc_.native(), "--profile", "nobody"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(unknown.stderr_text,
            "Error: profile 'nobody' not found in config.json.\nAvailable profiles: acme (acme@example.test)\n");

  // Cut off in the middle of the object, so the file can be read but not parsed, and the error
  // says invalid where the first run said it failed to read.
  home_.Write("config.json", "{\"profiles\": ");
  auto broken = Sign({doc_.native()});
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_THAT(broken.stderr_text, StartsWith("Error: invalid config.json: "));
  EXPECT_EQ(std::ranges::count(broken.stderr_text, '\n'), 1) << broken.stderr_text;
  // None of the three failures may leave a sidecar.
  EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
}

TEST_F(SignProgramTest, AMissingMLDSAKeyIsAWarningAndTheSidecarHasNoSecondProof) {
  const auto profile = AddProfile("acme", "active", true, /*pq=*/true);
  Install("acme");
  // Deleted after the profile is installed, so the profile still names the key file and the
  // failure arises when the program tries to load it.
  std::filesystem::remove(profile.profile.pq_private_key_path);
  auto run = Sign({doc_.native(), "--no-timestamp"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // RunSign prints this from the warnings of the signing result, before the presenter shows the
  // outcome, so it does not depend on the presentation.
  EXPECT_EQ(run.stderr_text, "Warning: post-quantum proof left out: the ML-DSA-44 key \"active-pq\" of this profile "
                             "could not be loaded: failed to read PQ private key: open " +
                                 profile.profile.pq_private_key_path + ": no such file or directory\n");
  auto written = vrfy::Parse(Sidecar());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->version, "2.0");
  // The signature is written with the proof left out, rather than the run failing for lack of the
  // second key.
  EXPECT_FALSE(written->pq_manifest_proof.has_value());
}

TEST_F(SignProgramTest, WithoutATerminalTheActiveProfileSignsAndNothingIsRead) {
  AddProfile("beta", "beta");
  AddProfile("acme", "active");
  Install("acme");
  // On a terminal 2 would choose beta from the menu. The key id "active" shows that the input was
  // not used and the active profile signed.
  auto run = Sign({doc_.native(), "--no-timestamp"}, "2\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text, HasSubstr("  Key ID:  active\n"));
  ExpectVerifies(profiles_[1]);

  // A profile can be chosen by its email address as well as by its name, and the flag wins over
  // the active profile.
  auto chosen = Sign({doc_.native(), "--no-timestamp", "--profile", "beta@example.test"});
  ASSERT_EQ(chosen.exit_status, 0) << chosen.stderr_text;
  EXPECT_THAT(chosen.stdout_text, HasSubstr("  Key ID:  beta\n"));
  // beta was added first, so it is profiles_[0]; verifying against it also shows that the first
  // run's sidecar was replaced.
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignProgramTest, VerboseGivesTheReportAndNoTuiWinsOverTui) {
  InstallOne();
  // The long flag, the short one and the short one next to both TUI flags must all lead to the
  // verbose report.
  for (std::vector<std::string> flags : {std::vector<std::string>{"--verbose"}, {"-v"}, {"--tui", "--no-tui", "-v"}}) {
    SCOPED_TRACE(flags.front());
    // Puts the document in front of the flags. The trace above is taken first, while front() is
    // still the flag that names the case.
    flags.insert(flags.begin(), {doc_.native(), "--no-timestamp"});
    auto run = Sign(flags);
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, StartsWith("Quorvane Document Signing — Verbose\n"));
  }
  // Without a verbose flag, --no-tui still beats --tui, and what remains is the plain result.
  auto plain = Sign({doc_.native(), "--no-timestamp", "--tui", "--no-tui"});
  ASSERT_EQ(plain.exit_status, 0) << plain.stderr_text;
  EXPECT_THAT(plain.stdout_text, StartsWith("Signed: " + Sidecar() + "\n"));
}

TEST_F(SignProgramTest, VersionHelpAndParseErrors) {
  // The version is printed although a document is given, and that document is not signed. No
  // profile is installed in this test, so these answers cannot depend on a configuration.
  auto version = Sign({"--version", doc_.native()});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.stdout_text, "quorvane-sign v1.2.0\n");

  // Help that was asked for counts as success, yet its text goes to standard error, the same
  // stream as the usage text after a bad flag.
  auto help = Sign({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.stderr_text, StartsWith("Usage: quorvane-sign <file> [flags]\n\nFlags:\n"));
  // Flags are listed with a single dash after two spaces, although two dashes work on the command
  // line as well.
  for (std::string_view name : {"-if-exists", "-local", "-no-timestamp", "-no-tui", "-profile", "-tsa", "-tui", "-v",
                                "-verbose", "-version", "-reason", "-location"}) {
    EXPECT_THAT(help.stderr_text, HasSubstr(std::string("  ") + std::string(name)));
  }
  EXPECT_THAT(help.stderr_text, HasSubstr("(default \"ask\")"));

  auto bad = Sign({doc_.native(), "--bogus"});
  // Usage errors give 2, which keeps them apart from the 1 of a signing that failed.
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_THAT(bad.stderr_text, HasSubstr("Usage: quorvane-sign <file> [flags]"));
  EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
}

// One file per run: a second is a usage error, whose name is shown escaped, and nothing is signed.
TEST_F(SignProgramTest, ASecondFileIsAUsageError) {
  InstallOne();
  // The name holds a real escape character that starts the clear-screen sequence. Printed as it
  // is, it would act on the user's terminal, so the message has to show it as the text \x1b.
  const std::filesystem::path other = docs_ / "other\x1b[2J.pdf";
  std::ofstream(other) << "more terms\n";
  // The refusal must be the same whichever presentation is asked for: plain, verbose or TUI.
  for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"-v"}, {"--tui"}}) {
    std::vector<std::string> args = {doc_.native(), other.native(), "--no-timestamp"};
    args.insert(args.end(), more.begin(), more.end());
    auto run = Sign(args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_THAT(run.stderr_text, StartsWith("unexpected argument \"" + (docs_ / "other\\x1b[2J.pdf").native() +
                                            "\": quorvane-sign takes one file\nUsage: quorvane-sign <file> [flags]\n"));
  }
  // Both files are there and neither has a sidecar, so the first one was not signed before the
  // second was refused.
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", other.filename().native()}));
}

TEST_F(SignProgramTest, WithoutADocumentTheIdentitiesAreShown) {
  // With no document and no configuration the run still succeeds, and points to the setup program
  // instead of reporting an error.
  auto unconfigured = Sign({});
  EXPECT_EQ(unconfigured.exit_status, 0);
  EXPECT_EQ(unconfigured.stdout_text,
            "Quorvane v1.2.0 — Universal Document Signer\nQuorvane is not configured. Run quorvane-setup first.\n");

  AddProfile("beta", "beta");
  AddProfile("acme", "active");
  Install("acme");
  // Started with no argument at all and no terminal: no wait for a key.
  auto run = Sign({}, "q");
  EXPECT_EQ(run.exit_status, 0);
  // acme is listed first although it was added second, and the arrow marks it as active. Its
  // details are repeated below the list, followed by the usage line.
  EXPECT_EQ(run.stdout_text, Lines({"Quorvane v1.2.0 — Universal Document Signer", "Email → Signing Profile:",
                                    std::string(50, '-'), "  acme@example.test", "    → profile: acme ← active",
                                    "      did: " + nginx_->Did(), "  beta@example.test", "    → profile: beta",
                                    "      did: " + nginx_->Did(), "", "Active profile: acme",
                                    "  DID:     " + nginx_->Did(), "  Key:     #active", "  Type:    org", "",
                                    "Usage: quorvane-sign <file> [--profile <name>] [--if-exists ask|replace|keep] "
                                    "[--tui]"}));
}

}  // namespace
}  // namespace quorvane::sign
