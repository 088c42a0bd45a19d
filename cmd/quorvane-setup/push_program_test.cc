// --push and --remove as a user runs them, against the enrolment-service double.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/org_program_fixture.h"
#include "internal/didcore/document.h"
#include "test/profile_home.h"
#include "platform/text/format.h"
#include "internal/config/lock.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing::kCustomer;
using ::testing::StartsWith;
using testing::Lines;
using testing::Slurp;

// One value serves as profile name, customer id, last part of the DID and folder under user/, so
// these must stay equal for the paths and addresses in the tests to line up.
constexpr std::string_view kUser = "u-1234";
// Given both to the service double and to the identity in the config, so the two sides agree on
// it.
constexpr std::string_view kUserToken = "professional-token-0123456789";

// Adds to the shared fixture a minimal document and a ready professional configuration. Tests
// build a config, save it, write the documents into the home and then run the program, comparing
// its output and what the service double received.
class PushProgramTest : public testing::OpsProgramTest {
 protected:
  // The id is the part these tests depend on. The document is unsigned and lists no keys, which is
  // enough for a business push, where the expected output says that the server signs.
  std::string Document(std::string_view did) const {
    return text::Sprintf(R"({"id": "%s", "verificationMethod": []})", did);
  }
  // Professional: an individual profile under a professional identity with a token.
  config::Config Professional() const {
    // Registers the user with the double as a side effect, so a caller has nothing more to do on
    // the service side. The config is only returned; the caller must save it before a run can see
    // it.
    service_->AddProfessional({.uuid = std::string(kUser), .token = std::string(kUserToken), .name = "Pat"});
    config::Config c = test::EmptyConfig({.display_name = "Acme"});
    c.identities["professional"] = {.kind = "professional",
                                    .did = "did:web:users.example:user:" + std::string(kUser),
                                    .customer_id = std::string(kUser),
                                    .api_token = std::string(kUserToken),
                                    .api_url = service_->Url()};
    c.profiles[std::string(kUser)] = {.did = "did:web:users.example:user:" + std::string(kUser),
                                      .key_type = "individual",
                                      .key_id = "active",
                                      .identity = "professional"};
    return c;
  }
};

// Nothing uploads a self-hosted document: each profile names the files of its document that are there and
// the address each must answer at, the same list a set-up and a rotation print.
TEST_F(PushProgramTest, SelfManagedProfilesAreToldWhatToDeployWhere) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  // None of the three profiles names an identity, so there is no account to upload to. acme and hr
  // share one DID and so one document, while team has a path in its DID and a document of its own
  // under public/team.
  c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
  c.profiles["hr"] = {.did = OrgDid(), .key_type = "department", .key_id = "hr"};
  c.profiles["team"] = {.did = OrgDid() + ":public:team", .key_type = "internal", .key_id = "team"};
  SaveConfig(c);
  home_.Write("did.json", Document(OrgDid()));
  home_.Write("did.json.vrfy", "{}");
  home_.Write("did.json.vrfy.log", "[]");
  home_.Write("public/team/did.json", Document(OrgDid() + ":public:team"));
  auto run = Run({"--push"});
  EXPECT_EQ(run.exit_status, 0);
  const std::string url = nginx_->Url("/.well-known/did.json");
  const std::string home = home_.Path().native();
  auto header = [](std::string name) {
    return "  Profile '" + name +
           "' is self-managed: there is no push transport for self-hosted DIDs.\n"
           "  Deploy to your web server yourself:\n";
  };
  // Local paths are padded to the longest in the group so that the arrows line up: did.json is
  // nine characters shorter than did.json.vrfy.log, so it gets eleven spaces instead of two.
  const std::string organisation = "    " + home + "/did.json           →  " + url + "\n" +
                                   "    " + home + "/did.json.vrfy      →  " + url + ".vrfy\n" +
                                   "    " + home + "/did.json.vrfy.log  →  " + url + ".vrfy.log\n";
  // The shared document is listed in full under acme and again under hr. team gets a single line,
  // because no sidecar or history was written beside its document.
  EXPECT_EQ(run.stdout_text, header("acme") + organisation + header("hr") + organisation + header("team") + "    " +
                                 home + "/public/team/did.json  →  " + nginx_->Url("/public/team/did.json") + "\n");
  EXPECT_EQ(run.stderr_text, "");
  // Being told what to deploy must not involve the service at all, not even a request that fails.
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(PushProgramTest, BusinessDocumentsBySelector) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.identities["acme"] = OrgIdentity();
  // sales and support have the same DID and the same key id, so a selector of team cannot tell
  // them apart. finance differs in both and has its own document.
  c.profiles["sales"] = {.did = OrgDid(), .key_type = "department", .key_id = "team", .identity = "acme"};
  c.profiles["support"] = {.did = OrgDid(), .key_type = "department", .key_id = "team", .identity = "acme"};
  c.profiles["finance"] = {
      .did = OrgDid() + ":public:finance", .key_type = "shared", .key_id = "finance", .identity = "acme"};
  SaveConfig(c);
  home_.Write("did.json", Document(OrgDid()));
  home_.Write("public/finance/did.json", Document(OrgDid() + ":public:finance"));

  // A key id two profiles share pushes both.
  auto run = Run({"--push", "team"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string pushed = "  Pushed to managed service (server signs the .vrfy for business DIDs)";
  EXPECT_EQ(run.stdout_text, Lines({"  Pushing DID for profile 'sales'...", pushed,
                                    "  Pushing DID for profile 'support'...", pushed}));
  // Both uploads carry the same did.json: the push works per matching profile and does not merge
  // profiles that share a document.
  EXPECT_EQ(Count(test::EnrolRoute::kPushDocument), 2u);

  // The published department document goes under public/.
  run = Run({"--push", "finance"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  // The :public:finance end of the DID becomes the folder public/finance in the home and the same
  // path at the service, kept under the customer's id.
  auto stored = service_->Document(std::string(kCustomer), "public/finance");
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*stored, HasSubstr(OrgDid() + ":public:finance"));

  // A selector that matches nothing is an error and not an empty success, so a mistyped name
  // cannot pass for a finished push.
  run = Run({"--push", "nobody"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: no profile matches 'nobody'\n");
}

TEST_F(PushProgramTest, DocumentOfAnotherDIDIsNotPushed) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.identities["acme"] = OrgIdentity();
  c.profiles["active"] = {.did = OrgDid(), .key_type = "org", .key_id = "active", .identity = "acme"};
  SaveConfig(c);
  const fs::path doc = Home() / "did.json";
  // The first content parses but carries a foreign id; the second is not JSON. Only the start of
  // stderr is compared, because the second message goes on with the parser's own detail.
  const struct {
    std::string content;
    std::string err;
  } kCases[] = {
      {Document("did:web:other.example"),
       "  Warning: " + doc.native() + " is did:web:other.example, not " + OrgDid() + " \u2014 not pushed\n"},
      {"<html>", "  Warning: invalid did.json: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    home_.Write("did.json", c.content);
    auto run = Run({"--push"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, StartsWith(c.err));
    // The profile is announced before its document is judged, so this line appears even though
    // nothing is uploaded.
    EXPECT_EQ(run.stdout_text, "  Pushing DID for profile 'active'...\n");
  }
  // The third way to fail is a missing document: the same exit status, but a warning that gives
  // the path and the system's reason.
  fs::remove(doc);
  auto run = Run({"--push"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "  Warning: open " + doc.native() + ": no such file or directory\n");
  // Checked after all three runs, so it covers the foreign, the unreadable and the missing
  // document together.
  EXPECT_EQ(Count(test::EnrolRoute::kPushDocument), 0u);
}

TEST_F(PushProgramTest, IndividualFilesGoByteForByte) {
  SaveConfig(Professional());
  // The stray spaces, the line break inside the object and the number 1.50 would hardly survive
  // parsing and writing out again, so equality below shows that the bytes were sent untouched. A
  // signature over the file would depend on that.
  const std::string document = "{ \"id\": \"did:web:users.example:user:u-1234\" ,\n\"odd\":1.50 }\n";
  // The leading comment line is not valid JSON, so a push that parsed the sidecar and wrote it out
  // again would fail or lose that line.
  const std::string sidecar = "// a comment line\n{\"version\": \"2.0\"}\n";
  const std::string history = "[]\n";
  home_.Write("user/u-1234/did.json", document);
  home_.Write("user/u-1234/did.json.vrfy", sidecar);
  home_.Write("user/u-1234/did.json.vrfy.log", history);
  auto run = Run({"--push"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            Lines({"  Pushing files for profile 'u-1234'...", "    did.json          pushed",
                   "    did.json.vrfy     pushed", "    did.json.vrfy.log pushed",
                   "  Published at https://users.example/user/u-1234/did.json"}));
  // Each file is read back from the double under its own name, which also shows that the three
  // contents were not swapped.
  EXPECT_EQ(service_->UserFile(std::string(kUser), "did.json"), document);
  EXPECT_EQ(service_->UserFile(std::string(kUser), "did.json.vrfy"), sidecar);
  EXPECT_EQ(service_->UserFile(std::string(kUser), "did.json.vrfy.log"), history);
}

TEST_F(PushProgramTest, IndividualWithoutSidecarFails) {
  SaveConfig(Professional());
  // Only the document exists. A missing sidecar makes the run fail, while a missing history is
  // merely reported, since it first appears with a key rotation.
  home_.Write("user/u-1234/did.json", "{}");
  auto run = Run({"--push", std::string(kUser)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "  Warning: no local did.json.vrfy \u2014 sign it (or rotate) before pushing\n");
  // did.json has already gone up when the missing sidecar is reported, so the published address is
  // still printed although the exit status is 1.
  EXPECT_EQ(run.stdout_text,
            Lines({"  Pushing files for profile 'u-1234'...", "    did.json          pushed",
                   "    did.json.vrfy.log none yet (created on first key rotation)",
                   "  Published at https://users.example/user/u-1234/did.json"}));
  EXPECT_EQ(Count(test::EnrolRoute::kPushUserFile), 1u);
}

// Fixture for removals. Each test starts from a saved config with the profiles acme and hr and
// with folders on disk for them, so it can check both what went and what stayed.
class RemoveProgramTest : public PushProgramTest {
 protected:
  // The base fixture goes first, because the lines after it use the home and the DID it provides.
  void SetUp() override {
    PushProgramTest::SetUp();
    config::Config c = test::EmptyConfig({.display_name = "Acme"});
    c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
    c.profiles["hr"] = {.did = OrgDid(), .key_type = "department", .key_id = "hr"};
    // hr has two addresses, so removing it by one shows whether the other goes too. The last
    // address points to a profile that does not exist, for the dangling case.
    c.email_map = {{"a@acme.example", "hr"}, {"b@acme.example", "hr"}, {"c@acme.example", "acme"},
                   {"gone@acme.example", "old"}};
    SaveConfig(c);
    // The files hold a plain word and no usable key, which is enough to follow archiving and
    // deletion. hr has a folder in all three places because a removal treats user/ differently
    // from keys/ and public/.
    for (std::string_view folder : {"keys/hr", "public/hr", "user/hr", "keys/acme"}) {
      home_.Write(std::string(folder) + "/signing.pem", "key");
    }
  }
  // True for a file as well as a folder; the checks on config.json and on a single archive rely on
  // that.
  bool Has(std::string_view folder) const { return fs::exists(Home() / folder); }
  // Runs another program of the suite with the same environment as Run, so that it looks at the
  // same home.
  test::RunResult Program(std::string_view name, const std::vector<std::string>& args) const {
    return test::Run(test::ProgramPath(name), args, Env());
  }
};

TEST_F(RemoveProgramTest, ByEmailAddressTakesEveryAddressOfTheProfile) {
  auto run = Run({"--remove", "a@acme.example"}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  // The archive's name is read from the folder instead of being predicted, and there must be
  // exactly one.
  const std::vector<std::string> archives = test::DirNames(Home() / "keys/backup");
  ASSERT_EQ(archives.size(), 1u);
  const fs::path archive = Home() / "keys/backup" / archives[0];
  // The prompt ends without a line break and the answer, coming from a pipe, is not echoed, so the
  // archive line follows on the same line. From the first line on, the output names hr and not the
  // address that was typed.
  EXPECT_EQ(run.stdout_text, "  Removing profile: hr (DID: " + OrgDid() +
                                 ")\n  Remove profile 'hr' and delete its keys (an archive of them stays in " +
                                 (Home() / "keys/backup").native() + ")? [y/N]   Keys archived: " +
                                 archive.native() + "\n  Profile 'hr' removed locally.\n");
  const config::Config after = LoadConfig();
  EXPECT_FALSE(after.profiles.contains("hr"));
  EXPECT_TRUE(after.profiles.contains("acme"));
  EXPECT_EQ(after.email_map.size(), 2u);
  EXPECT_TRUE(after.email_map.contains("c@acme.example"));
  EXPECT_FALSE(Has("keys/hr"));
  EXPECT_FALSE(Has("public/hr"));
  // RunRemove asks for user documents to be kept, so this folder stays while the ones under keys/
  // and public/ go.
  EXPECT_TRUE(Has("user/hr"));
  EXPECT_TRUE(Has("keys/acme"));
}

// The keys go only once an archive of them is written: the archive gives back the removed key files, and
// where none can be written nothing is removed.
TEST_F(RemoveProgramTest, TheKeysAreArchivedBeforeTheyGo) {
  auto run = Run({"--remove", "hr"}, "y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::vector<std::string> archives = test::DirNames(Home() / "keys/backup");
  ASSERT_EQ(archives.size(), 1u);
  // The O flag sends the archived file to standard output, so its content can be compared without
  // unpacking anything into the home. Paths in the archive start at the profile's folder, not at
  // keys/.
  auto key = test::Run("/bin/tar", {"-xzOf", (Home() / "keys/backup" / archives[0]).native(), "hr/signing.pem"});
  EXPECT_EQ(key.exit_status, 0) << key.stderr_text;
  EXPECT_EQ(key.stdout_text, "key");
  EXPECT_FALSE(Has("keys/hr"));

  // keys/backup is a file: no archive, so the keys, the folders and the profile all stay.
  home_.Write("keys/acme/signing.pem", "org key");
  // The folder has to go before a file can take its name.
  fs::remove_all(Home() / "keys/backup");
  home_.Write("keys/backup", "not a folder");
  const std::string before = ConfigText();
  run = Run({"--remove", "acme"}, "y\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: the keys of profile 'acme' could not be archived before their "
                                          "removal; nothing was removed"));
  // The raw text is compared, so even a rewrite of config.json with the same meaning would fail
  // the test.
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(home_.Read("keys/acme/signing.pem"), "org key");
}

// The active profile removed never leaves activeProfile naming nothing: with several profiles left none is
// active (the next command asks which), with one left that one is; the removal says which.
TEST_F(RemoveProgramTest, RemovingTheActiveProfileSaysWhatIsActiveNow) {
  config::Config c = LoadConfig();
  // With a third profile, removing acme leaves hr and sales, so there is no single candidate to
  // become active. The second removal below leaves only sales, which is then chosen.
  c.profiles["sales"] = {.did = OrgDid(), .key_type = "department", .key_id = "sales"};
  c.active_profile = "acme";
  SaveConfig(c);
  auto run = Run({"--remove", "acme"}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, ::testing::EndsWith("  Profile 'acme' removed locally.\n"
                                                   "  No profile is active now; choose one with: quorvane-setup "
                                                   "--active PROFILE\n"));
  EXPECT_EQ(LoadConfig().active_profile, "");

  c = LoadConfig();
  // hr is made active by hand, because the removal before left no active profile and this case
  // needs the active one to go.
  c.active_profile = "hr";
  SaveConfig(c);
  run = Run({"--remove", "b@acme.example"}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              ::testing::EndsWith("  Profile 'hr' removed locally.\n  Active profile is now 'sales'.\n"));
  EXPECT_EQ(LoadConfig().active_profile, "sales");
  EXPECT_EQ(LoadConfig().profiles.size(), 1u);
}

TEST_F(RemoveProgramTest, AnythingButYCancels) {
  const std::string before = ConfigText();
  // The word yes is a refusal as well, since only y confirms, and a bare line break takes the
  // default shown as N. All three are answers, so the exit status is 0.
  for (std::string_view answer : {"yes\n", "n\n", "\n"}) {
    SCOPED_TRACE(answer);
    auto run = Run({"--remove", "hr"}, answer);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(run.stdout_text, ::testing::EndsWith("  Cancelled.\n"));
    EXPECT_EQ(ConfigText(), before);
    EXPECT_TRUE(Has("keys/hr"));
  }
  // Input that ends before any answer is no refusal a script could take for one: it fails.
  auto run = Run({"--remove", "hr"}, "");
  EXPECT_EQ(run.exit_status, 1);
  // The message quotes the question without the two leading spaces it has on screen.
  EXPECT_EQ(run.stderr_text, "Error: input ended before \"Remove profile 'hr' and delete its keys (an archive of "
                             "them stays in " + (Home() / "keys/backup").native() + ")?\" was answered\n");
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Cancelled")));
  EXPECT_EQ(ConfigText(), before);
  EXPECT_TRUE(Has("keys/hr"));
}

// A department removed from an organisation whose did.json lists its keys: they move to the key history
// with their deactivated time (so signatures made before still verify with a trusted time), did.json is
// signed anew by the organisation, the question and the output say so and list the files to deploy; the
// check then warns of nothing, where a home whose did.json still lists a profile's keys that config.json
// no longer holds (as a removal left it before) is warned of.
TEST_F(RemoveProgramTest, ADepartmentsKeysAreRetiredInTheOrganisationsDocument) {
  // The placeholder keys from SetUp cannot sign anything, and this test needs the organisation to
  // sign a document, so proper profiles are written in their place.
  fs::remove_all(Home() / "keys");
  // No key id is given here, and the keys of acme come out as #active, #active-pq and
  // #active-encrypt, as the list of current keys further down shows.
  auto acme = test::WriteProfile(Home(), {.name = "acme", .did = OrgDid(), .key_type = "org", .pq = true});
  auto finance = test::WriteProfile(
      Home(), {.name = "finance", .did = OrgDid(), .key_type = "department", .key_id = "finance", .pq = true});
  ASSERT_TRUE(acme.has_value() && finance.has_value());
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = acme->profile;
  c.profiles["finance"] = finance->profile;
  c.active_profile = "acme";
  SaveConfig(c);
  // The document lists the keys of both profiles as current. No sidecar is written with it, so the
  // one checked at the end comes from the removal.
  const std::string before_removal = didcore::MarshalDIDDocument(test::DocumentOf(OrgDid(), {&*acme, &*finance}), true);
  home_.Write("did.json", before_removal + "\n");

  // The home as an earlier removal left it: finance gone from config.json, its keys current in did.json.
  c.profiles.erase("finance");
  SaveConfig(c);
  auto warned = Program("quorvane-check", {});
  EXPECT_THAT(warned.stdout_text, HasSubstr("did.json lists current keys no profile holds: #finance, "
                                            "#finance-pq, #finance-encrypt (a removed profile's?"));
  // Putting the entry back, with did.json untouched, silences the check: the warning depends on
  // the two files disagreeing and not on the document alone.
  c.profiles["finance"] = finance->profile;
  SaveConfig(c);
  auto quiet = Program("quorvane-check", {});
  EXPECT_THAT(quiet.stdout_text, Not(HasSubstr("no profile holds")));

  auto run = Run({"--remove", "finance"}, "y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  const fs::path did_json = Home() / "did.json";
  // The removal names the keys in alphabetical order, whereas the check above lists #finance-pq
  // before #finance-encrypt, so the two texts cannot share one expected string.
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  Remove profile 'finance', retire its keys #finance, #finance-encrypt, #finance-pq in " +
                        did_json.native() + " (moved to keyHistory) and delete them (an archive of them stays in " +
                        (Home() / "keys/backup").native() + ")? [y/N] "));
  // The order of the lines matters too: the retirement and the new signature are reported before
  // the profile is called removed.
  EXPECT_THAT(run.stdout_text, HasSubstr("  Keys retired in " + did_json.native() +
                                         " (moved to keyHistory): #finance, #finance-encrypt, #finance-pq\n"
                                         "  did.json.vrfy re-signed\n  Profile 'finance' removed locally.\n"));
  const std::string url = nginx_->Url("/.well-known/did.json");
  // Only two files are listed, as this home has no did.json.vrfy.log. The sidecar's name is five
  // characters longer, so did.json is followed by seven spaces and the sidecar by two.
  EXPECT_THAT(run.stdout_text,
              ::testing::EndsWith("  Deploy these files to your web server so that the retirement is published:\n"
                                  "    " + did_json.native() + "       →  " + url + "\n"
                                  "    " + did_json.native() + ".vrfy  →  " + url + ".vrfy\n"));
  auto doc = didcore::ParseDIDDocument(home_.Read("did.json"));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> current;
  for (const auto& vm : didcore::Items(doc->verification_method)) {
    // Ids are full DID URLs, so only the part from the last # on is kept. An id without one would
    // make substr throw and fail the test.
    current.push_back(vm.id.substr(vm.id.rfind('#')));
  }
  EXPECT_THAT(current, UnorderedElementsAre("#active", "#active-encrypt", "#active-pq"));
  std::vector<std::string> retired;
  for (const auto& vm : doc->key_history) {
    retired.push_back(vm.id.substr(vm.id.rfind('#')));
    // A retired key needs its deactivation time, or a verifier could not tell signatures made
    // before the retirement from later ones.
    EXPECT_FALSE(vm.deactivated.empty()) << vm.id;
  }
  EXPECT_THAT(retired, UnorderedElementsAre("#finance", "#finance-encrypt", "#finance-pq"));
  // Key agreement holds references to keys, so moving a key to the history is not enough; a
  // reference left here would still offer it to senders.
  for (const auto& ref : didcore::Items(doc->key_agreement)) {
    EXPECT_THAT(ref, Not(HasSubstr("finance"))) << "no one encrypts to it";
  }
  EXPECT_FALSE(LoadConfig().profiles.contains("finance"));
  EXPECT_FALSE(Has("keys/finance"));
  // The sidecar signs the document as written: the check finds it good, and nothing unheld.
  auto checked = Program("quorvane-check", {});
  EXPECT_THAT(checked.stdout_text, Not(HasSubstr("no profile holds")));
  EXPECT_THAT(checked.stdout_text, Not(HasSubstr("did.json.vrfy does not")));
}

TEST_F(RemoveProgramTest, UnknownOrDanglingNames) {
  // Three ways to miss: a name in neither table, an address whose profile is gone, and an address
  // that differs from a known one only in its first letter, since the lookup is exact.
  for (std::string_view id : {"nobody", "gone@acme.example", "A@acme.example"}) {
    SCOPED_TRACE(id);
    // An answer is supplied although none is asked for: the lookup fails before the question.
    auto run = Run({"--remove", std::string(id)}, "y\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text, "Error: profile '" + std::string(id) + "' not found\n");
  }
}

// A folder in place of the config lock is named as such at once, not waited for as another process's lock.
TEST_F(RemoveProgramTest, AFolderAtTheConfigLockIsNamed) {
  const std::string before = ConfigText();
  const fs::path lock = Home() / config::kLockFileName;
  fs::create_directory(lock);
  auto run = Run({"--remove", "hr"}, "y\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: the config lock " + lock.native() +
                                          " is not a file but a folder; nothing was changed, remove it and try "
                                          "again"));
  // Backs the message's claim that nothing was changed, although the user had said yes.
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(RemoveProgramTest, HeldLockDeletesNothing) {
  const std::string before = ConfigText();
  // Another process holds the lock for longer than the 5 s a removal waits.
  const test::FlockHold other(Home() / config::kLockFileName);
  auto run = Run({"--remove", "hr"}, "y\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: config.json is locked by another Quorvane process"));
  EXPECT_EQ(ConfigText(), before);
  // The lock comes before any deletion or archiving, so waiting for it in vain costs nothing:
  // keys, published copy and config are all as they were.
  EXPECT_TRUE(Has("keys/hr"));
  EXPECT_TRUE(Has("public/hr"));
  EXPECT_FALSE(Has("keys/backup"));  // nor an archive of keys that stay
}

TEST_F(RemoveProgramTest, NamesThatAreNoPlainFolderRemoveOnlyTheEntry) {
  config::Config c = LoadConfig();
  // These names are dangerous as folders. keys/backup is where the archives of all profiles are
  // kept, and keys/.. is the home itself, so deleting a folder by the profile's name would wipe
  // far more than one profile.
  c.profiles["backup"] = {.did = OrgDid(), .key_type = "department", .key_id = "backup"};
  c.profiles[".."] = {.did = OrgDid(), .key_type = "department", .key_id = "dots"};
  SaveConfig(c);
  // An archive from an earlier removal, which must outlive the profile that happens to share its
  // folder's name.
  home_.Write("keys/backup/quorvane_profile_backup_20260101_000000.tar.gz", "archive");
  for (std::string_view name : {"backup", ".."}) {
    SCOPED_TRACE(name);
    auto run = Run({"--remove", std::string(name)}, "y\n");
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_FALSE(LoadConfig().profiles.contains(std::string(name)));
  }
  // Each name has its own witness: this archive would vanish with keys/backup, and keys/hr and
  // config.json would vanish with the home.
  EXPECT_TRUE(Has("keys/backup/quorvane_profile_backup_20260101_000000.tar.gz"));
  EXPECT_TRUE(Has("keys/hr"));
  EXPECT_TRUE(Has("config.json"));
}

TEST_F(RemoveProgramTest, ProfessionalIdentityStaysPublished) {
  // Replaces the config that SetUp saved, so the professional profile is the only one here.
  config::Config c = Professional();
  SaveConfig(c);
  home_.Write("user/u-1234/did.json", "{}");
  auto run = Run({"--remove", std::string(kUser)}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string host = service_->Url().substr(8);  // the identity's apiUrl without its scheme
  // The printed host comes from the identity's api_url and not from the DID, whose host is
  // users.example.
  EXPECT_THAT(run.stdout_text,
              ::testing::EndsWith("  Profile 'u-1234' removed locally.\n\n"
                                  "  Remote identity at https://users." + host + "/user/u-1234/ remains published.\n"
                                  "  To permanently delete the remote registration, log into the dashboard\n"
                                  "  at https://" + host + "/dashboard/user-login and use 'Delete Identity' (requires MFA).\n"));
  // The local document stays beside the identity that is still published.
  EXPECT_TRUE(Has("user/u-1234/did.json"));
  // The identity is an entry of its own: it stays, with its token, even when the last profile that
  // used it is gone.
  EXPECT_TRUE(LoadConfig().identities.contains("professional"));
}

}  // namespace
}  // namespace quorvane::setupcli
