// The decisions of join, checked as values: settings, certificate and claim, corporate-record lines, the
// organisation's signer, the saving of join.json.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-gaiax/corporate.h"
#include "cmd/quorvane-gaiax/join.h"
#include "cmd/quorvane-gaiax/prompts.h"
#include "cmd/quorvane-gaiax/settings.h"
#include "internal/console/prompt.h"
#include "test/profile_home.h"
#include "test/testing.h"

namespace quorvane::gaiaxcli {
namespace {

using ::testing::HasSubstr;

// Console is standard output captured and standard input fed from a pipe, for one test.
class Console {
 public:
  // The answers go into the pipe and its write end is closed before the code under test runs, so a
  // reader gets the given bytes and then the end of input. With the write end left open, a prompt
  // that runs out of answers would block instead of ending.
  explicit Console(std::string_view answers = "") {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nothing reads yet, so the answers must fit in the pipe's buffer; a longer text would hang
    // the test here.
    EXPECT_EQ(::write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    ::close(fds[1]);
    read_fd_ = fds[0];
    // The previous descriptor is kept so that the destructor can put it back for the next test.
    old_fd_ = console::SetPromptInput(read_fd_);
    old_buf_ = std::cout.rdbuf(out_.rdbuf());
  }
  // Undoes the constructor. std::cout must get its own buffer back before out_ is destroyed, or
  // later output would go through a dangling pointer; the prompt input is switched back before its
  // descriptor is closed.
  ~Console() {
    std::cout.rdbuf(old_buf_);
    console::SetPromptInput(old_fd_);
    ::close(read_fd_);
  }
  // Returns what was printed since construction. Reading does not clear it, so a second check on
  // the same Console sees the earlier output too.
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* old_buf_ = nullptr;
  int read_fd_ = -1;
  int old_fd_ = 0;
};

TEST(MergeSettingsTest, FlagsOverrideSavedAnswersFieldByField) {
  const JoinSettings saved{.legal_name = "Old Name", .registration = "111", .country = "FR", .locality = "Lyon",
                           .clearing_house = "saved.house", .registry = "did:web:r1", .application_id = "app-9",
                           .email = "a@b.test"};
  // An empty flag counts as not given, and the default house fills in just where neither flag nor
  // saved answer names one: "saved.house" survives "dev.house". The country is put in upper case,
  // "ca" to "CA". An application id belongs to its registry, so moving from r1 to r2 drops
  // "app-9", while naming r1 again keeps it.
  const struct {
    std::string_view name;
    JoinSettings saved;
    SettingFlags flags;
    std::string_view default_house;
    JoinSettings want;
  } kCases[] = {
      {"nothing given keeps everything", saved, {}, "dev.house", saved},
      {"given values replace", saved,
       {.legal_name = "New", .registration = "222", .country = "ca", .locality = "Ottawa",
        .clearing_house = "flag.house", .email = "c@d.test"},
       "dev.house",
       {.legal_name = "New", .registration = "222", .country = "CA", .locality = "Ottawa",
        .clearing_house = "flag.house", .registry = "did:web:r1", .application_id = "app-9", .email = "c@d.test"}},
      {"the same registry keeps the application", saved, {.registry = "did:web:r1"}, "", saved},
      {"another registry drops it", saved, {.registry = "did:web:r2"}, "",
       {.legal_name = "Old Name", .registration = "111", .country = "FR", .locality = "Lyon",
        .clearing_house = "saved.house", .registry = "did:web:r2", .email = "a@b.test"}},
      {"defaults: CA and the environment's house", {}, {}, "dev.house", {.country = "CA", .clearing_house = "dev.house"}},
      {"no default house", {}, {.country = "de"}, "", {.country = "DE"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const JoinSettings got = MergeSettings(c.saved, c.flags, c.default_house);
    // Comparing the encoded JSON checks the encoded fields in one step and shows both sides when a
    // case fails.
    EXPECT_EQ(json::WriteCompact(json::Encode(got)), json::WriteCompact(json::Encode(c.want)));
  }
}

TEST(KeepCertificateTest, RenewsWithFourteenDaysLeftOrWhenAsked) {
  // One reading of the clock serves both the expiry dates and the call, so the 14-day case falls
  // exactly on the boundary.
  const text::Time now = text::Time::Now();
  auto days = [&](int n) { return now.Add(std::chrono::hours(24 * n)); };
  // A stored certificate needs strictly more than 14 days: 15 keeps it, 14 does not. A usable
  // certificate given by the user is kept even with one day left and renewal asked for, but an
  // unusable one is rejected whatever its dates.
  const struct {
    std::string_view name;
    bool usable;
    bool given;
    bool renew;
    text::Time not_after;
    bool want;
  } kCases[] = {
      {"15 days left", true, false, false, days(15), true},
      {"exactly 14 days left", true, false, false, days(14), false},
      {"--renew", true, false, true, days(60), false},
      {"--cert with one day left and --renew", true, true, true, days(1), true},
      {"unusable --cert", false, true, false, days(60), false},
      {"unusable stored chain", false, false, false, days(60), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeepCertificate(c.usable, c.given, c.renew, c.not_after, now), c.want);
  }
}

TEST(KeepClaimTest, KeepsAClaimOfTheKeyWithMoreThanFourteenDaysLeft) {
  const text::Time now = text::Time::Now();
  auto days = [&](int n) { return now.Add(std::chrono::hours(24 * n)); };
  // The limit is again strict, so exactly 14 days is not enough. The "20 days left" row meets
  // every condition, and three of the others spoil one each: the key, the renew flag or the
  // credential. A default Time, meaning no known end, does not count as unlimited validity.
  const struct {
    std::string_view name;
    bool has_compliance;
    text::Time until;
    bool renew;
    bool key_matches;
    bool want;
  } kCases[] = {
      {"20 days left", true, days(20), false, true, true},
      {"exactly 14 days left", true, days(14), false, true, false},
      {"no end of validity", true, text::Time(), false, true, false},
      {"signed by an earlier #gx key", true, days(20), false, false, false},
      {"--renew", true, days(20), true, true, false},
      {"no Compliance credential", false, days(20), false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeepClaim(c.has_compliance, c.until, c.renew, c.key_matches, now), c.want);
  }
}

// The country is put in front unless the number already starts with it, so "ca 1234567-8" gives
// CA12345678 and not CACA12345678. Tabs count as blanks, and other letters such as HRB stay.
TEST(RegistrationIDTest, CountryAndNumberWithoutBlanksOrHyphens) {
  EXPECT_EQ(RegistrationID("CA", "1234567-8"), "CA12345678");
  EXPECT_EQ(RegistrationID("CA", "CA1234567-8"), "CA12345678");
  EXPECT_EQ(RegistrationID("CA", "ca 1234567-8"), "CA12345678");
  EXPECT_EQ(RegistrationID("FR", " 552 100 554 "), "FR552100554");
  EXPECT_EQ(RegistrationID("DE", "HRB\t12-34"), "DEHRB1234");
}

// The whole trimmed word must match, in English or French: "yess" fails although it starts with
// "yes". Trimming takes a carriage return too, and an empty answer is no.
TEST(IsYesTest, AnswersInAnyCaseWithBlanksAround) {
  for (std::string_view yes : {"y", "Y", "yes", " YES ", "o", "O", "oui", "OUI\r"}) {
    EXPECT_TRUE(IsYes(yes)) << yes;
  }
  for (std::string_view no : {"", "n", "no", "ja", "yess", "non"}) {
    EXPECT_FALSE(IsYes(no)) << no;
  }
}

// Builds a record whose names and office stay the same whatever the flags, so a test can show
// which check comes first.
gaiax::CorporationRecord Record(bool found, bool active, std::string status = "Active") {
  gaiax::CorporationRecord r;
  r.found = found;
  r.active = active;
  r.status = std::move(status);
  r.names = {"Widgets Ltd."};
  r.former_names = {"Sprockets Inc."};
  r.registered_office = gaiax::RegisteredOffice{.city = "Ottawa", .province = "ON"};
  return r;
}

TEST(PrecheckNameTest, CorporateRecordLines) {
  // Sixteen blanks are the width of "Registered as   ", so the verdict lines up under the
  // registered name.
  const std::string pad(16, ' ');
  const std::string head = "Registered as   Widgets Ltd. · Active · Ottawa ON  (Corporations Canada)\n";
  // An empty want_name means that the declared name stays; the registered name comes back just
  // when the user accepts it. Case and the legal ending do not matter in the comparison: "WIDGETS
  // LIMITED" matches "Widgets Ltd.", and "Sprockets" is found as the former "Sprockets Inc.". With
  // yes set there is no question and no replacement, but a hint indented 18 columns, past the two
  // of the "✗ " mark.
  const struct {
    std::string_view name;
    gaiax::CorporationRecord record;
    std::string legal_name;
    bool yes;
    std::string answers;
    std::string want_lines;
    std::string want_name;
  } kCases[] = {
      {"not found", Record(false, false), "Widgets Ltd.", false, "",
       "Registered as   ✗ Corporations Canada has no corporation CA12345678: check the number\n", ""},
      {"matches", Record(true, true), "WIDGETS LIMITED", false, "", head + pad + "✓ matches the legal name\n", ""},
      {"inactive", Record(true, false, "Dissolved"), "Widgets Ltd.", false, "",
       "Registered as   Widgets Ltd. · Dissolved · Ottawa ON  (Corporations Canada)\n" + pad +
           "✗ not active: the Notary will refuse the number\n",
       ""},
      {"a former name, the registered one taken", Record(true, true), "Sprockets", false, "y\n",
       head + pad + "✗ \"Sprockets\" is a former name; registered today as \"Widgets Ltd.\"\n" +
           "\nDeclare the registered name \"Widgets Ltd.\" instead? [y/N] ",
       "Widgets Ltd."},
      {"a former name, answered no", Record(true, true), "Sprockets", false, "n\n",
       head + pad + "✗ \"Sprockets\" is a former name; registered today as \"Widgets Ltd.\"\n" +
           "\nDeclare the registered name \"Widgets Ltd.\" instead? [y/N] ",
       ""},
      {"another name with --yes", Record(true, true), "Gadgets", true, "",
       head + pad + "✗ you declare \"Gadgets\", but the corporation is registered as \"Widgets Ltd.\"; registries "
                    "that check names will refuse it\n" +
           std::string(18, ' ') + "pass --legal-name \"Widgets Ltd.\" to use the registered name\n",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own Console, since both the captured text and unread answers would
    // otherwise run into the next one.
    Console console(c.answers);
    const std::string chosen = PrecheckName(c.record, "CA12345678", c.legal_name, c.yes);
    EXPECT_EQ(console.Text(), c.want_lines);
    EXPECT_EQ(chosen, c.want_name);
  }
}

// The order is: not found, not active, former name, match. The first record is marked active but
// not found, and the second has a fitting name but is dissolved; each reports the earlier problem.
// A good name yields the text "matches", not an empty string.
TEST(NameProblemTest, FirstMatchWins) {
  EXPECT_EQ(NameProblem(Record(false, true), "x"), "Corporations Canada has no such corporation");
  EXPECT_EQ(NameProblem(Record(true, false, "Dissolved"), "Widgets Ltd."), "the corporation is not active (Dissolved)");
  EXPECT_EQ(NameProblem(Record(true, true), "sprockets incorporated"),
            "\"sprockets incorporated\" is a former name; registered today as \"Widgets Ltd.\"");
  EXPECT_EQ(NameProblem(Record(true, true), "Widgets"), "matches");
}

TEST(AskTest, ReadsUntilAnAnswerAndEndsAtTheEndOfInput) {
  {
    Console console("\n   \n  Acme Widgets  \nnext\n");
    auto answer = Ask("Legal name of the organisation");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "Acme Widgets");
    // Two blank lines were skipped before the answer, yet the question appears once.
    EXPECT_EQ(console.Text(), "Legal name of the organisation: ");
    EXPECT_TRUE(Confirm("Continue?") == false);  // "next" is not yes
  }
  {
    Console console("\n \n");
    auto answer = Ask("Federal corporation number (e.g. 1234567-8)");
    ASSERT_FALSE(answer.has_value());
    // The error is recognised by its type, so callers can tell a missing answer from other
    // failures without reading the text.
    EXPECT_NE(errors::Find<NoAnswer>(answer.error()), nullptr);
    EXPECT_FALSE(Confirm("Continue?"));  // the end of input is no
  }
  {
    Console console("oui");  // a last line without its line end still counts
    EXPECT_TRUE(Confirm("Accept it?"));
  }
}

TEST(OrgSignerTest, TakesTheProfilesInNameOrder) {
  test::TempHome home;
  const std::string did = "did:web:org.example.test";
  std::vector<test::ProfileKeys> profiles;
  // "zeta" and "alpha" share the DID and are written out of name order, so taking the first one
  // written would pick the wrong key.
  for (const auto& [name, key_id] : {std::pair{"zeta", "z-key"}, {"alpha", "a-key"}, {"other", "o-key"}}) {
    auto p = test::WriteProfile(
        home.Path(), {.name = name, .did = std::string_view(name) == "other" ? "did:web:other.test" : did, .key_id = key_id});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    profiles.push_back(*p);
  }
  config::Config cfg = test::ConfigOf(profiles, "zeta");
  // Repeated calls must settle on the same profile: alpha, though "zeta" is the name passed to
  // ConfigOf.
  for (int i = 0; i < 5; ++i) {
    auto signer = OrgSigner(cfg, did);
    ASSERT_TRUE(signer.has_value()) << signer.error().Text();
    EXPECT_EQ((*signer)->Kid(), did + "#a-key");
    EXPECT_EQ((*signer)->Alg(), "EdDSA");
  }
  // Without a key id the signer's Kid falls back to the fragment "#active".
  cfg.profiles["alpha"].key_id.clear();
  EXPECT_EQ(OrgSigner(cfg, did).value()->Kid(), did + "#active");
  // A broken key in the first matching profile is an error that names the profile; zeta, which
  // also signs for this DID, is not tried in its place.
  cfg.profiles["alpha"].private_key_path = (home.Path() / "missing.pem").native();
  auto broken = OrgSigner(cfg, did);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Text(), ::testing::StartsWith("profile alpha: "));
  auto none = OrgSigner(cfg, "did:web:nobody.test");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no profile signs as did:web:nobody.test itself");
}

TEST(SettingsFileTest, SavedWholeWithModeSixHundredAndReadBack) {
  test::TempDir dir;
  const std::filesystem::path path = dir.Path() / "credentials" / "gaia-x" / "org" / "join.json";
  JoinSettings s{.legal_name = "A&B", .registration = "1", .country = "CA", .clearing_house = "h.test",
                 .application_id = "app-1", .declared = {{"GCS-1", "We do."}}};
  {
    Console console;
    SaveSettings(path, s);
    EXPECT_EQ(console.Text(), "");
  }
  EXPECT_EQ(dir.Read("credentials/gaia-x/org/join.json"),
            "{\n  \"legalName\": \"A\\u0026B\",\n  \"registration\": \"1\",\n  \"country\": \"CA\",\n"
            "  \"clearingHouse\": \"h.test\",\n  \"applicationId\": \"app-1\",\n  \"declared\": {\n"
            "    \"GCS-1\": \"We do.\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const JoinSettings back = LoadSettings(path);
  EXPECT_EQ(back.application_id, "app-1");
  EXPECT_EQ(back.declared.at("GCS-1"), "We do.");

  // A field of the wrong kind leaves what was read before it; a file that is no JSON reads as empty.
  dir.Write("odd.json", R"({"legalName":"Kept","registration":7,"country":"FR"})");
  EXPECT_EQ(LoadSettings(dir.Path() / "odd.json").legal_name, "Kept");
  dir.Write("junk.json", "{\"legalName\":");
  EXPECT_EQ(LoadSettings(dir.Path() / "junk.json").legal_name, "");

  // A save that cannot be written says so and keeps the old file whole.
  const std::filesystem::path blocked = dir.Path() / "blocked";
  // A plain file in the folder's place makes the save fail for root as well, unlike the permission
  // check further down.
  dir.Write("blocked", "a file where the folder should be");
  Console console;
  SaveSettings(blocked / "join.json", s);
  EXPECT_THAT(console.Text(), ::testing::StartsWith("Warning: could not save " + (blocked / "join.json").native()));
  // Taking write permission from the folder stops new files in it, while join.json itself stays
  // writable. The expected warning therefore relies on a save that creates a file beside the old
  // one instead of overwriting it in place.
  const std::filesystem::path read_only = dir.Path() / "credentials" / "gaia-x" / "org";
  ::chmod(read_only.c_str(), 0500);
  s.application_id = "app-2";
  SaveSettings(path, s);
  ::chmod(read_only.c_str(), 0700);
  if (::geteuid() != 0) {  // root writes anyway
    // The warning about the blocked path is still at the start of the captured text, hence a
    // substring check.
    EXPECT_THAT(console.Text(), HasSubstr("Warning: could not save " + path.native()));
    EXPECT_EQ(LoadSettings(path).application_id, "app-1");
  }
}

}  // namespace
}  // namespace quorvane::gaiaxcli
