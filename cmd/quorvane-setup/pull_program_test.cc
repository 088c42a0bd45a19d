// --pull as a user runs it: documents from their did:web locations on nginx and from the enrolment-service
// double, the trusted registries it manages.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quorvane-setup/org_program_fixture.h"
#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/multibase/multibase.h"
#include "internal/setup/api_client.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/staged_rotation.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "test/file_events.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::kCustomer;
using testing::Lines;
using testing::Slurp;

constexpr std::string_view kHistory2 =
    R"([{"logEntryVersion":"1.0","entryIndex":0,"archivedAt":"2026-01-01T00:00:00Z","rotationReason":"initial-setup","vrfy":{"version":"2.0"}},)"
    R"({"logEntryVersion":"1.0","entryIndex":1,"archivedAt":"2026-01-02T00:00:00Z","rotationReason":"scheduled-rotation","vrfy":{"version":"2.0","n":1}}])";

class PullProgramTest : public testing::OpsProgramTest {
 protected:
  std::string Document(std::string_view did) const {
    return text::Sprintf(R"({"id": "%s", "x-kept": true})", did);
  }
};

TEST_F(PullProgramTest, UnpublishedSelfManagedOrganisation) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
  SaveConfig(c);
  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_text, "  Pulling DID for profile 'acme'...\n");
  EXPECT_EQ(run.stderr_text, "  Warning: no document published at " + nginx_->Url("/.well-known/did.json") + "\n");
  EXPECT_FALSE(fs::exists(Home() / "did.json"));
}

TEST_F(PullProgramTest, TwoProfilesOnOneDidJsonKeepWhatWasThereBefore) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
  c.profiles["hr"] = {.did = OrgDid(), .key_type = "department", .key_id = "hr"};
  SaveConfig(c);
  home_.Write("did.json", "before the pull\n");
  nginx_->PublishDid("", Document(OrgDid()));
  nginx_->Publish("/.well-known/did.json.vrfy", "{\"sidecar\": 1}\n");
  nginx_->Publish("/.well-known/did.json.vrfy.log", kHistory2);

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stderr_text, "");
  const std::string doc = (Home() / "did.json").native();
  // The shared did.json is pulled and reported once.
  EXPECT_EQ(run.stdout_text, Lines({"  Pulling DID for profile 'acme'...", "  Updated: " + doc,
                                    "  Updated: " + doc + ".vrfy", "  Updated: " + doc + ".vrfy.log (2 entries)",
                                    "  Pulling DID for profile 'hr'...", "  " + doc + ": pulled above"}));
  EXPECT_EQ(Slurp(doc), Document(OrgDid()));
  EXPECT_EQ(Slurp(doc + ".backup"), "before the pull\n");
  EXPECT_FALSE(fs::exists(doc + ".vrfy.backup"));  // there was none before the run
  EXPECT_EQ(Slurp(doc + ".vrfy.log"), kHistory2);

  // A second pull finds the published files as they are here: none is written again or said to be updated,
  // and the backups stay those of the first pull.
  struct stat before {};
  ASSERT_EQ(::stat(doc.c_str(), &before), 0);
  run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text, Lines({"  Pulling DID for profile 'acme'...", "  Unchanged: " + doc + ".vrfy.log (2 entries)",
                                    "  Pulling DID for profile 'hr'...", "  " + doc + ": pulled above"}));
  struct stat after {};
  ASSERT_EQ(::stat(doc.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Slurp(doc + ".backup"), "before the pull\n");
  EXPECT_FALSE(fs::exists(doc + ".vrfy.backup"));
}

// A rotation killed once its journal was written, then a pull: the pull finishes the rotation first and says
// so; the rotated document is newer than the published one, so the pull keeps it and says it is to be
// deployed. Nothing of the rotation is left for a check to finish later.
TEST_F(PullProgramTest, APendingRotationIsFinishedAndItsDocumentKept) {
  const test::KeySet keys = test::NewKeySet(KeysDir(), "acme");
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = test::ProfileRecord(keys, {.did = OrgDid(), .key_type = "org", .key_id = "active"});
  SaveConfig(c);
  const std::string published = didcore::MarshalDIDDocument(
      didcore::BuildDIDDocument({.did = OrgDid(),
                                 .public_key_multibase = keys.signing_multibase,
                                 .encrypt_key_multibase = keys.encryption_multibase}),
      true);
  home_.Write("did.json", published);
  nginx_->PublishDid("", published);
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 40);
    auto killed = test::Run(test::ProgramPath("quorvane-keytool"), {"--rotate", "acme"},
                            Env({std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)}), "y\n");
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
    if (fs::exists(KeysDir() / "acme" / ".rotation" / "journal.json")) {
      break;
    }
    fs::remove_all(KeysDir() / "acme" / ".rotation");
  }

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string doc = (Home() / "did.json").native();
  EXPECT_THAT(run.stdout_text, HasSubstr("  Finished an interrupted key rotation of profile 'acme'"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Kept local " + doc + ": it is newer than the published copy ("));
  const std::string rotated = Slurp(doc);
  auto parsed = didcore::ParseDIDDocument(rotated);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_FALSE(parsed->key_history.empty());
  EXPECT_EQ(parsed->key_history.front().public_key_multibase, keys.signing_multibase);  // the old key archived
  EXPECT_FALSE(fs::exists(doc + ".backup"));
  EXPECT_FALSE(fs::exists(KeysDir() / "acme" / ".rotation"));
  auto check = test::Run(test::ProgramPath("quorvane-check"), {}, Env(), "");
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("Interrupted Key Rotations")));
  EXPECT_EQ(Slurp(doc), rotated);
}

// A finished rotation that is not deployed yet: a pull keeps the rotated did.json, its sidecar and history,
// and tells where to deploy them; the published pre-rotation document is not put back.
TEST_F(PullProgramTest, AnUndeployedRotationIsKept) {
  const test::KeySet keys = test::NewKeySet(KeysDir(), "acme");
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = test::ProfileRecord(keys, {.did = OrgDid(), .key_type = "org", .key_id = "active"});
  SaveConfig(c);
  const std::string published = didcore::MarshalDIDDocument(
      didcore::BuildDIDDocument({.did = OrgDid(),
                                 .public_key_multibase = keys.signing_multibase,
                                 .encrypt_key_multibase = keys.encryption_multibase}),
      true);
  home_.Write("did.json", published);
  nginx_->PublishDid("", published);
  auto rotated = test::Run(test::ProgramPath("quorvane-keytool"), {"--rotate", "acme", "--rotation-reason", "key-compromise"},
                           Env(), "y\n");
  ASSERT_EQ(rotated.exit_status, 0) << rotated.stderr_text;
  const std::string doc = (Home() / "did.json").native();
  const std::string local = Slurp(doc);
  ASSERT_NE(local, published);
  const std::vector<std::string> before = test::DirNames(Home());

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text,
            Lines({"  Pulling DID for profile 'acme'...",
                   "  Kept local " + doc +
                       ": it is newer than the published copy (its keyHistory has 2 entries, the published one "
                       "0); deploy it with its .vrfy and .vrfy.log to " +
                       nginx_->Url("/.well-known/did.json")}));
  EXPECT_EQ(Slurp(doc), local);
  EXPECT_EQ(test::DirNames(Home()), before);  // no backup, no server copy
}

// A profile added and not deployed yet: the home's did.json holds the published document's keys and the new
// profile's; the pull keeps it, so the new profile's keys stay in did.json as they stay in the home.
TEST_F(PullProgramTest, AnUndeployedAdditionIsKept) {
  const test::KeySet org = test::NewKeySet(KeysDir(), "acme");
  const test::KeySet hr = test::NewKeySet(KeysDir(), "hr");
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = test::ProfileRecord(org, {.did = OrgDid(), .key_type = "org", .key_id = "active"});
  c.profiles["hr"] = test::ProfileRecord(hr, {.did = OrgDid(), .key_type = "dept", .key_id = "hr"});
  SaveConfig(c);
  const didcore::DIDDocument deployed = didcore::BuildDIDDocument(
      {.did = OrgDid(), .public_key_multibase = org.signing_multibase, .encrypt_key_multibase = org.encryption_multibase});
  const std::string published = didcore::MarshalDIDDocument(deployed, true);
  nginx_->PublishDid("", published);
  auto added = didcore::AppendKeys(deployed, {.public_key_multibase = hr.signing_multibase,
                                              .encrypt_key_multibase = hr.encryption_multibase,
                                              .key_id = "hr",
                                              .encrypt_key_id = "hr-encrypt"});
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  const std::string local = didcore::MarshalDIDDocument(*added, true);
  home_.Write("did.json", local);
  const std::string doc = (Home() / "did.json").native();

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  Kept local " + doc +
                        ": it is newer than the published copy (it holds 2 verification methods the published one "
                        "lacks); deploy it with its .vrfy and .vrfy.log to " +
                        nginx_->Url("/.well-known/did.json")));
  EXPECT_EQ(Slurp(doc), local);
  EXPECT_FALSE(fs::exists(Home() / "did.json.backup"));  // nothing was replaced

  // Once deployed, the same pull has nothing to keep and changes nothing.
  nginx_->PublishDid("", local);
  auto again = Run({"--pull"});
  EXPECT_EQ(again.exit_status, 0) << again.stderr_text;
  EXPECT_THAT(again.stdout_text, Not(HasSubstr("Kept local")));
  EXPECT_EQ(Slurp(doc), local);
}

// A pull killed at each of its writes: once the check has finished or cleared what it staged, did.json, its
// sidecar and its history are all as before the pull or all as published, never a mix.
TEST_F(PullProgramTest, APullKilledAtEachWriteLeavesTheOldFilesOrTheNewOnes) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
  SaveConfig(c);
  const std::string doc = (Home() / "did.json").native();
  constexpr std::string_view kHistory1 =
      R"([{"logEntryVersion":"1.0","entryIndex":0,"archivedAt":"2026-01-01T00:00:00Z","rotationReason":"initial-setup","vrfy":{"version":"2.0"}}])";
  const std::vector<std::string> before = {"before the pull\n", "{\"sidecar\": 0}\n", std::string(kHistory1)};
  const std::vector<std::string> after = {Document(OrgDid()), "{\"sidecar\": 1}\n", std::string(kHistory2)};
  home_.Write("did.json", before[0]);
  home_.Write("did.json.vrfy", before[1]);
  home_.Write("did.json.vrfy.log", before[2]);
  nginx_->PublishDid("", after[0]);
  nginx_->Publish("/.well-known/did.json.vrfy", after[1]);
  nginx_->Publish("/.well-known/did.json.vrfy.log", after[2]);
  const fs::path pristine = Home().parent_path() / "pristine";
  fs::copy(Home(), pristine, fs::copy_options::recursive);

  int old_state = 0;
  int told = 0;
  int new_state = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 40);
    fs::remove_all(Home());
    fs::copy(pristine, Home(), fs::copy_options::recursive);
    auto run = test::Run(test::ProgramPath("quorvane-setup"), {"--pull"},
                         Env({std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)}), "");
    if (run.term_signal == 0) {
      EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
      EXPECT_EQ((std::vector{Slurp(doc), Slurp(doc + ".vrfy"), Slurp(doc + ".vrfy.log")}), after);
      break;
    }
    ASSERT_EQ(run.term_signal, SIGKILL);
    auto check = test::Run(test::ProgramPath("quorvane-check"), {}, Env(), "");
    // What the check finished or cleared is told as the pull it was.
    if (check.stdout_text.find("Interrupted Key Rotations") != std::string::npos) {
      ++told;
      EXPECT_THAT(check.stdout_text, HasSubstr("interrupted pull of did.json (profile 'acme')")) << n;
      EXPECT_THAT(check.stdout_text, Not(HasSubstr("key rotation"))) << n;
    }
    const std::vector<std::string> now = {Slurp(doc), Slurp(doc + ".vrfy"), Slurp(doc + ".vrfy.log")};
    EXPECT_TRUE(now == before || now == after) << "killed after write " << n << ": " << now[0] << now[1];
    (now == before ? old_state : new_state)++;
    EXPECT_FALSE(fs::exists(KeysDir() / "acme" / ".rotation")) << n;
  }
  EXPECT_GT(old_state, 0);
  EXPECT_GT(new_state, 0);
  EXPECT_GT(told, 0);  // some kills were finished or cleared by the check
}

TEST_F(PullProgramTest, EnrolledDocumentsAndTheStagedCopy) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.identities["acme"] = OrgIdentity();
  c.profiles["active"] = {.did = OrgDid(), .key_type = "org", .key_id = "active", .identity = "acme"};
  const std::string finance = OrgDid() + ":public:finance";
  c.profiles["finance"] = {.did = finance, .key_type = "shared", .key_id = "finance", .identity = "acme"};
  SaveConfig(c);
  service_->SetDocument(std::string(kCustomer), "", Document(OrgDid()));
  service_->SetDocument(std::string(kCustomer), "public/finance", Document(finance));

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  const fs::path org = Home() / "did.json";
  const fs::path staged = Home() / "public" / "finance" / "did.json";
  // No warning for the did:web miss of the :public: profile: the staged copy stands in for it.
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text, Lines({"  Trusted registries from acme: up to date (0)",
                                    "  Pulling DID for profile 'active'...", "  Updated: " + org.native(),
                                    "  Pulling DID for profile 'finance'...",
                                    "  Updated: " + staged.native() + " (staged copy)"}));
  // The service's copies are written as did.json is: indented, with a closing line feed.
  for (const auto& [path, did] : {std::pair{org, OrgDid()}, std::pair{staged, finance}}) {
    auto parsed = didcore::ParseDIDDocument(Slurp(path));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(Slurp(path), didcore::MarshalDIDDocument(*parsed, true) + "\n");
    EXPECT_EQ(parsed->id, did);
  }
  EXPECT_EQ(testing::ModeOf(staged.parent_path()), 0700u);
}

// The service's copy of did.json comes without a sidecar: one beside it that signs the document it replaced
// is set aside (kept as .backup) and said; one that signs the pulled document stays.
TEST_F(PullProgramTest, TheServicesCopySetsAsideASidecarThatNoLongerSignsIt) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.identities["acme"] = OrgIdentity();
  c.profiles["active"] = {.did = OrgDid(), .key_type = "org", .key_id = "active", .identity = "acme"};
  SaveConfig(c);
  service_->SetDocument(std::string(kCustomer), "", Document(OrgDid()));
  const fs::path org = Home() / "did.json";
  const fs::path sidecar = Home() / "did.json.vrfy";
  auto key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const auto sign = [&] {
    auto signed_ok = setup::SignDidJson(org, static_cast<std::int64_t>(fs::file_size(org)),
                                 {.did = OrgDid(), .key_id = "active", .private_key = *key});
    ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error().Text();
  };
  home_.Write("did.json", "{\"id\": \"" + OrgDid() + "\", \"before\": true}\n");
  ASSERT_NO_FATAL_FAILURE(sign());
  const std::string old_sidecar = Slurp(sidecar);

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text, HasSubstr("  Updated: " + org.native() + "\n  Set aside: " + sidecar.native() +
                                         " does not sign the pulled " + org.native() + " (kept as " +
                                         sidecar.native() + ".backup)\n"));
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_EQ(Slurp(sidecar.native() + ".backup"), old_sidecar);

  // Signed again as pulled, the next pull of the same document keeps it.
  ASSERT_NO_FATAL_FAILURE(sign());
  const std::string signed_sidecar = Slurp(sidecar);
  run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Set aside")));
  EXPECT_EQ(Slurp(sidecar), signed_sidecar);
  EXPECT_EQ(Slurp(sidecar.native() + ".backup"), old_sidecar);
}

// A key added to the published did.json behind the organisation's back (its sidecar left as deployed): the
// pull checks the fetched document against the fetched sidecar with the home's own keys, keeps the local
// copy and says so. A home whose did.json was changed the same way is not signed over by an addition or a
// rotation; a published change the home's keys sign is taken.
TEST_F(PullProgramTest, APublishedDocumentItsSidecarDoesNotSignIsNotTaken) {
  const std::string domain = OrgDid().substr(std::string_view("did:web:").size());
  auto made = Run({"business", "--self-managed"}, domain + "\nAda\nada@acme.example\n\nn\nn\nn\n");
  ASSERT_EQ(made.exit_status, 0) << made.stderr_text << made.stdout_text;
  const std::string doc = (Home() / "did.json").native();
  const std::string deployed = Slurp(doc);
  const std::string deployed_sidecar = Slurp(doc + ".vrfy");
  nginx_->PublishDid("", deployed);
  nginx_->Publish("/.well-known/did.json.vrfy", deployed_sidecar);

  // The web server's copy gains "#intruder"; the sidecar beside it is the one deployed.
  auto tampered = nlohmann::json::parse(deployed);
  nlohmann::json intruder = tampered["verificationMethod"][0];
  intruder["id"] = OrgDid() + "#intruder";
  tampered["verificationMethod"].push_back(intruder);
  nginx_->PublishDid("", tampered.dump(2));
  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, HasSubstr("  Warning: the published " + nginx_->Url("/.well-known/did.json") +
                                         " is not taken: did.json.vrfy does not sign it with this home's keys: "));
  EXPECT_THAT(run.stderr_text, HasSubstr("; the local " + doc + " is kept\n"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Updated: " + doc)));
  EXPECT_EQ(Slurp(doc), deployed);
  EXPECT_EQ(Slurp(doc + ".vrfy"), deployed_sidecar);

  // Whoever added "#intruder" signs the document with it too: the sidecar verifies with the document's own
  // keys, but with none of this home's. Neither the pull takes it nor does the check pass it.
  auto intruder_key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(intruder_key.has_value());
  tampered["verificationMethod"].back()["publicKeyMultibase"] =
      multibase::EncodeKey(multibase::Kind::kEd25519, intruder_key->PublicKey().bytes);
  tampered["assertionMethod"].push_back(OrgDid() + "#intruder");
  const fs::path forged = tmp_.Path() / "forged" / "did.json";
  fs::create_directories(forged.parent_path());
  const std::string forged_text = tampered.dump(2);
  std::ofstream(forged) << forged_text;
  ASSERT_TRUE(setup::SignDidJson(forged, static_cast<std::int64_t>(forged_text.size()),
                                 {.did = OrgDid(), .key_id = "intruder", .private_key = std::move(*intruder_key)})
                  .has_value());
  nginx_->PublishDid("", forged_text);
  nginx_->Publish("/.well-known/did.json.vrfy", Slurp(forged.native() + ".vrfy"));
  run = Run({"--pull"});
  EXPECT_THAT(run.stderr_text, HasSubstr("is not taken: did.json.vrfy does not sign it with this home's keys"));
  EXPECT_EQ(Slurp(doc), deployed);
  home_.Write("did.json", forged_text);
  home_.Write("did.json.vrfy", Slurp(forged.native() + ".vrfy"));
  auto check = test::Run(test::ProgramPath("quorvane-check"), {}, Env(), "");
  EXPECT_THAT(check.stdout_text, HasSubstr("is not signed by this home: did.json.vrfy does not sign it with this "
                                           "home's keys"));
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("did.json.vrfy signs did.json as it is now")));
  home_.Write("did.json", deployed);
  home_.Write("did.json.vrfy", deployed_sidecar);
  nginx_->Publish("/.well-known/did.json.vrfy", deployed_sidecar);

  // The same change made to the home's did.json: neither an addition nor a rotation signs over it.
  home_.Write("did.json", tampered.dump(2));
  const std::string config_before = Slurp((Home() / "config.json").native());
  const std::string refusal = doc + " is not the document its did.json.vrfy signs: ";
  auto added = Run({"business", "--profile"}, "1\nsales\nsales@acme.example\nSam\n");
  EXPECT_EQ(added.exit_status, 1);
  EXPECT_THAT(added.stderr_text, HasSubstr(refusal));
  auto rotated = test::Run(test::ProgramPath("quorvane-keytool"), {"--rotate", "active"}, Env(), "y\n");
  EXPECT_EQ(rotated.exit_status, 1) << rotated.stdout_text;
  EXPECT_THAT(rotated.stderr_text + rotated.stdout_text, HasSubstr(refusal));
  EXPECT_EQ(Slurp(doc), tampered.dump(2));
  EXPECT_EQ(Slurp(doc + ".vrfy"), deployed_sidecar);
  EXPECT_EQ(Slurp((Home() / "config.json").native()), config_before);
  EXPECT_FALSE(fs::exists(KeysDir() / "sales"));

  // A change the home's keys sign is taken: a department added (on another machine of the organisation)
  // and deployed, pulled into a home that still holds the document before it.
  home_.Write("did.json", deployed);
  added = Run({"business", "--profile"}, "1\nsales\nsales@acme.example\nSam\n");
  ASSERT_EQ(added.exit_status, 0) << added.stderr_text;
  const std::string with_sales = Slurp(doc);
  nginx_->PublishDid("", with_sales);
  nginx_->Publish("/.well-known/did.json.vrfy", Slurp(doc + ".vrfy"));
  home_.Write("did.json", deployed);
  home_.Write("did.json.vrfy", deployed_sidecar);
  run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stdout_text, HasSubstr("  Updated: " + doc + "\n"));
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(Slurp(doc), with_sales);
}

// A rotation of `active` staged and killed long ago; meanwhile another machine of the organisation rotated
// `sales` twice and deployed. The pull finishes the old rotation, but the rotated did.json lacks what the
// published one holds (sales' new keys, its retired ones): neither is taken over the other, both sides are
// named, and nothing tells the user to deploy the local copy over the other machine's rotations.
TEST_F(PullProgramTest, AStaleRotationFinishedDoesNotWinOverRotationsDeployedElsewhere) {
  const std::string domain = OrgDid().substr(std::string_view("did:web:").size());
  auto made = Run({"business", "--self-managed"}, domain + "\nAda\nada@acme.example\n\nn\nn\nn\n");
  ASSERT_EQ(made.exit_status, 0) << made.stderr_text << made.stdout_text;
  auto added = Run({"business", "--profile"}, "1\nsales\nsales@acme.example\nSam\n");
  ASSERT_EQ(added.exit_status, 0) << added.stderr_text << added.stdout_text;
  const fs::path doc = Home() / "did.json";
  const auto deploy = [&](const fs::path& from) {
    for (const char* suffix : {"", ".vrfy", ".vrfy.log"}) {
      const fs::path file = from.native() + suffix;
      if (fs::exists(file)) {
        nginx_->Publish(std::string("/.well-known/did.json") + suffix, Slurp(file));
      }
    }
  };
  deploy(doc);

  // The other machine: a copy of this home, where sales is rotated twice and deployed each time.
  const fs::path other = tmp_.Path() / "other-machine";
  fs::copy(Home(), other, fs::copy_options::recursive);
  {
    const std::string moved = text::ReplaceAll(Slurp(other / "config.json"), Home().native(), other.native());
    std::ofstream(other / "config.json", std::ios::trunc) << moved;
  }
  for (int i = 0; i < 2; ++i) {
    auto rotated = test::Run(test::ProgramPath("quorvane-keytool"), {"--rotate", "sales"},
                             Env({"QUORVANE_HOME=" + other.native()}), "y\n");
    ASSERT_EQ(rotated.exit_status, 0) << rotated.stderr_text << rotated.stdout_text;
    deploy(other / "did.json");
  }
  const std::string published = Slurp(other / "did.json");

  // Here: the rotation of active killed once its journal was written.
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 40);
    auto killed = test::Run(test::ProgramPath("quorvane-keytool"), {"--rotate", "active"},
                            Env({std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)}), "y\n");
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
    if (fs::exists(KeysDir() / "active" / ".rotation" / "journal.json")) {
      break;
    }
    fs::remove_all(KeysDir() / "active" / ".rotation");
  }

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Finished an interrupted key rotation of profile 'active'"));
  EXPECT_THAT(run.stderr_text, HasSubstr("  Warning: neither " + doc.native() + " nor the published " +
                                         nginx_->Url("/.well-known/did.json") + " holds all the other holds (only "
                                         "here: #active"));
  EXPECT_THAT(run.stderr_text, HasSubstr("; only published: #sales"));
  EXPECT_THAT(run.stderr_text, HasSubstr("#sales (keyHistory)"));
  EXPECT_THAT(run.stdout_text + run.stderr_text, Not(HasSubstr("deploy it")));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Updated: " + doc.native())));
  EXPECT_THAT(run.stdout_text, HasSubstr("  " + doc.native() + ": not pulled (see above)\n"));
  // The finished rotation stays here; the other machine's rotations stay published.
  auto mine = didcore::ParseDIDDocument(Slurp(doc));
  ASSERT_TRUE(mine.has_value());
  ASSERT_FALSE(mine->key_history.empty());
  EXPECT_EQ(Slurp(nginx_->DocRoot() / ".well-known" / "did.json"), published);
  EXPECT_FALSE(fs::exists(KeysDir() / "active" / ".rotation"));
}

// The site down: the profiles that share the organisation's did.json are not said to have been pulled above.
TEST_F(PullProgramTest, ProfilesSharingADocumentThatWasNotPulledSaySo) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
  c.profiles["hr"] = {.did = OrgDid(), .key_type = "department", .key_id = "hr"};
  SaveConfig(c);
  home_.Write("did.json", "before the pull\n");
  nginx_->GoDown();
  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  const std::string doc = (Home() / "did.json").native();
  EXPECT_EQ(run.stdout_text, Lines({"  Pulling DID for profile 'acme'...", "  Pulling DID for profile 'hr'...",
                                    "  " + doc + ": not pulled (see above)"}));
  EXPECT_THAT(run.stderr_text, HasSubstr("  Warning: "));
  EXPECT_EQ(Slurp(doc), "before the pull\n");
}

// An organisation of many departments on one did.json, self-managed (published on nginx with its sidecar and
// history) and enrolled (the service's copy): each published file is fetched once and written once in a run,
// whatever the number of profiles that share it, and the departments after the first say so.
class ManyDepartmentsPullTest : public PullProgramTest {
 protected:
  static constexpr int kDepartments = 40;

  void AddDepartments(config::Config& c, const std::string& identity) const {
    for (int i = 0; i < kDepartments; ++i) {
      const std::string name = text::Sprintf("dept%02d", i);
      c.profiles[name] = {.did = OrgDid(), .key_type = "department", .key_id = name, .identity = identity};
    }
  }
  // DepartmentLines follows `first`, the lines of the first profile, with those of the departments.
  std::string DepartmentLines(std::string first) const {
    for (int i = 0; i < kDepartments; ++i) {
      first += Lines({text::Sprintf("  Pulling DID for profile 'dept%02d'...", i), "  " + Doc() + ": pulled above"});
    }
    return first;
  }
  std::string Doc() const { return (Home() / "did.json").native(); }
};

TEST_F(ManyDepartmentsPullTest, SelfManaged) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
  AddDepartments(c, "");
  SaveConfig(c);
  home_.Write("did.json", "before the pull\n");
  nginx_->PublishDid("", Document(OrgDid()));
  nginx_->Publish("/.well-known/did.json.vrfy", "{\"sidecar\": 1}\n");
  nginx_->Publish("/.well-known/did.json.vrfy.log", kHistory2);
  test::FileEvents put(Home(), IN_MOVED_TO | IN_CLOSE_WRITE);

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text,
            DepartmentLines(Lines({"  Pulling DID for profile 'acme'...", "  Updated: " + Doc(),
                                   "  Updated: " + Doc() + ".vrfy", "  Updated: " + Doc() + ".vrfy.log (2 entries)"})));
  const std::string agent = "\"" + std::string(setup::kDefaultUserAgent) + "\" \"*/*\"";
  EXPECT_THAT(nginx_->AccessLines(3), ::testing::ElementsAre("GET /.well-known/did.json 200 " + agent,
                                                             "GET /.well-known/did.json.vrfy 200 " + agent,
                                                             "GET /.well-known/did.json.vrfy.log 200 " + agent));
  for (const char* name : {"did.json", "did.json.vrfy", "did.json.vrfy.log", "did.json.backup"}) {
    EXPECT_EQ(put.Count(name), 1) << name;
  }
  EXPECT_EQ(Slurp(Doc()), Document(OrgDid()));
}

TEST_F(ManyDepartmentsPullTest, Enrolled) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.identities["acme"] = OrgIdentity();
  c.profiles["active"] = {.did = OrgDid(), .key_type = "org", .key_id = "active", .identity = "acme"};
  AddDepartments(c, "acme");
  SaveConfig(c);
  service_->SetDocument(std::string(kCustomer), "", Document(OrgDid()));
  test::FileEvents put(Home(), IN_MOVED_TO | IN_CLOSE_WRITE);

  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text, DepartmentLines(Lines({"  Trusted registries from acme: up to date (0)",
                                                    "  Pulling DID for profile 'active'...", "  Updated: " + Doc()})));
  EXPECT_EQ(Count(test::EnrolRoute::kPullDocument), 1u);
  EXPECT_EQ(put.Count("did.json"), 1);
}

TEST_F(PullProgramTest, ManagedRegistriesUpToDateLeaveConfigAlone) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.identities["acme"] = OrgIdentity();
  c.identities["nokey"] = OrgIdentity();
  c.identities["nokey"].api_token.clear();  // skipped silently
  c.trust_registries = {{.did = "did:web:user.example", .name = "Mine"},
                        {.did = "did:web:reg.example", .name = "Reg", .endpoint = "https://reg.example",
                         .query_token = "trq_secret", .identity = "acme"}};
  SaveConfig(c);
  service_->SetTrustRegistries(std::string(kCustomer), {{.did = "did:web:reg.example",
                                                         .name = "Reg",
                                                         .endpoint = "https://reg.example",
                                                         .query_token = "trq_secret"}});
  const std::string before = ConfigText();
  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_text, "  Trusted registries from acme: up to date (1)\n");
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(Count(test::EnrolRoute::kTrustRegistries), 1u);

  service_->SetTrustRegistries(std::string(kCustomer), {{.did = "did:web:new.example", .name = "New"}});
  run = Run({"--pull"});
  EXPECT_EQ(run.stdout_text, "  Trusted registries from acme: 1 added, 0 updated, 1 removed\n");
  const config::Config after = LoadConfig();
  ASSERT_EQ(after.trust_registries.size(), 2u);
  EXPECT_EQ(after.trust_registries[0].did, "did:web:user.example");
  EXPECT_EQ(after.trust_registries[1].did, "did:web:new.example");
  EXPECT_EQ(after.trust_registries[1].identity, "acme");
}

// A published did.json larger than the suite reads, from its did:web location or from the enrolment service,
// is not taken: the home's own copy, which the suite would no longer read either, stays as it was.
TEST_F(PullProgramTest, ADocumentLargerThanTheSuiteReadsIsNotTaken) {
  std::string methods;
  for (int i = 0; methods.size() <= didcore::kMaxDocumentBytes; ++i) {
    methods += text::Sprintf(R"(%s{"id": "%s#k%d", "type": "Multikey", "controller": "%s", )"
                             R"("publicKeyMultibase": "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"})",
                             i == 0 ? "" : ", ", OrgDid(), i, OrgDid());
  }
  const std::string large = text::Sprintf(R"({"id": "%s", "verificationMethod": [%s]})", OrgDid(), methods);
  const std::string limit = " bytes, more than the 1048576 bytes (1 MiB) a verifier reads of a DID document\n";
  home_.Write("did.json", "kept\n");

  {
    SCOPED_TRACE("did:web");
    config::Config c = test::EmptyConfig({.display_name = "Acme"});
    c.profiles["acme"] = {.did = OrgDid(), .key_type = "org", .key_id = "active"};
    SaveConfig(c);
    nginx_->PublishDid("", large);
    nginx_->Publish("/.well-known/did.json.vrfy", "{\"sidecar\": 1}\n");
    auto run = Run({"--pull"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_text, "  Pulling DID for profile 'acme'...\n");
    EXPECT_EQ(run.stderr_text, text::Sprintf("  Warning: fetched did.json is not taken: did.json would be %d",
                                             large.size()) + limit);
  }
  {
    SCOPED_TRACE("enrolment service");
    config::Config c = test::EmptyConfig({.display_name = "Acme"});
    c.identities["acme"] = OrgIdentity();
    c.profiles["active"] = {.did = OrgDid(), .key_type = "org", .key_id = "active", .identity = "acme"};
    SaveConfig(c);
    service_->SetDocument(std::string(kCustomer), "", large);
    auto run = Run({"--pull"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_text,
              Lines({"  Trusted registries from acme: up to date (0)", "  Pulling DID for profile 'active'..."}));
    EXPECT_THAT(run.stderr_text, ::testing::StartsWith("  Error writing: did.json would be "));
    EXPECT_THAT(run.stderr_text, ::testing::EndsWith(limit));
  }
  EXPECT_EQ(Slurp(Home() / "did.json"), "kept\n");
  EXPECT_FALSE(fs::exists(Home() / "did.json.vrfy"));
  EXPECT_FALSE(fs::exists(Home() / "did.json.backup"));
}

TEST_F(PullProgramTest, RegistryAndDocumentFailuresAreLinesAndTheRunGoesOn) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  c.identities["acme"] = OrgIdentity();
  c.profiles["active"] = {.did = OrgDid(), .key_type = "org", .key_id = "active", .identity = "acme"};
  SaveConfig(c);
  service_->Script(test::EnrolRoute::kTrustRegistries, test::EnrolAnswer::Reason(500, "boom"));
  home_.Write("did.json", "kept\n");
  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stderr_text, HasSubstr("  Warning: trusted registries for acme: "));
  EXPECT_THAT(run.stderr_text, HasSubstr("  Warning: "));  // no business document at the service
  EXPECT_EQ(run.stdout_text, "  Pulling DID for profile 'active'...\n");
  EXPECT_EQ(Slurp(Home() / "did.json"), "kept\n");
}

TEST_F(PullProgramTest, UnreadableConfigIsTheOnlyFailure) {
  home_.Write("config.json", "{not json");
  auto run = Run({"--pull"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, ::testing::StartsWith("Error: invalid config.json"));
  EXPECT_EQ(run.stdout_text, "");
}

}  // namespace
}  // namespace quorvane::setupcli
