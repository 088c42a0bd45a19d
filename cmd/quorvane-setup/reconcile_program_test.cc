// business --reconcile-did as a user runs it: a home with an organisation and its departments, did.json
// missing some of their keys, the enrolment-service double taking the push.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/org_program_fixture.h"
#include "internal/config/lock.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/setup/staged_rotation.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/format.h"
#include "internal/didcore/keys.h"
#include "internal/multibase/multibase.h"
#include "internal/signer/sidecar_check.h"
#include "platform/text/base64.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kCustomer;
using ::testing::StartsWith;
using test::KeySet;
using testing::Lines;
using testing::Slurp;

// Given to the published document as its controller, so that a test can tell that the methods a
// reconciliation adds carry this value.
constexpr std::string_view kController = "did:web:controller.example";

// Holds one organisation, acme, whose configuration lives in config_ and reaches the disk only
// through SaveConfig. A test changes config_ and the key folders, calls Publish for the starting
// did.json, then Reconcile, and reads the results back from the home. The members are public
// because the case table of RefusalsTouchNothing calls them through a ReconcileProgramTest
// reference, which protected access would not allow from a test's derived class.
class ReconcileProgramTest : public testing::OpsProgramTest {
 public:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function, so the macro is needed to
    // stop here too, before keys are made in a home that was not set up.
    ASSERT_NO_FATAL_FAILURE(OpsProgramTest::SetUp());
    org_ = test::NewKeySet(KeysDir(), "acme", /*pq=*/true);
    config_ = test::EmptyConfig({.display_name = "Acme"});
    config_.active_profile = "acme";
    config_.profiles["acme"] = test::ProfileRecord(org_, {.did = OrgDid(), .key_type = "org", .key_id = "active"});
  }
  // Department adds a department profile with its own keys.
  test::KeySet Department(const std::string& name) {
    // The name serves as key folder, profile name and key id at once, so department sales is
    // expected in did.json as #sales and #sales-encrypt. The returned set holds the public keys to
    // compare with.
    test::KeySet keys = test::NewKeySet(KeysDir(), name);
    config_.profiles[name] = test::ProfileRecord(keys, {.did = OrgDid(), .key_type = "department", .key_id = name});
    return keys;
  }
  // Publish writes did.json holding the organisation's keys (and `extra`), controlled by kController.
  void Publish(const std::function<void(didcore::DIDDocument&)>& extra = nullptr) {
    // Only the organisation's own signing, encryption and ML-DSA-44 keys go in, so a department
    // added to config_ is absent from did.json unless extra puts it there. No sidecar is written:
    // a did.json.vrfy found later comes from the program.
    didcore::DIDDocument doc = didcore::BuildDIDDocument({.did = OrgDid(),
                                                          .public_key_multibase = org_.signing_multibase,
                                                          .encrypt_key_multibase = org_.encryption_multibase,
                                                          .key_id = "active",
                                                          .encrypt_key_id = "active-encrypt",
                                                          .controller = std::string(kController),
                                                          .pq_key_multibase = org_.pq_multibase,
                                                          .pq_key_id = "active-pq"});
    if (extra) {
      extra(doc);
    }
    home_.Write("did.json", didcore::MarshalDIDDocument(doc, true) + "\n");
  }
  void WriteDidJson(std::string_view text) { home_.Write("did.json", text); }
  void ForgetProfiles() { config_.profiles.clear(); }
  test::RunResult Reconcile(std::vector<std::string> more = {}) {
    // Writes config_ over config.json before each run. Whatever an earlier run changed in that
    // file is lost unless config_ has it too, so a test that inspects such changes loads them
    // before calling this again.
    SaveConfig(config_);
    std::vector<std::string> args = {"business", "--reconcile-did"};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  didcore::DIDDocument Written() const {
    auto doc = didcore::ParseDIDDocument(Slurp(Home() / "did.json"));
    // ASSERT macros cannot be used in a function that returns a value. An unreadable document is
    // therefore recorded as a failure here and an empty one is returned, in which Method finds
    // nothing.
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : didcore::DIDDocument{};
  }
  // The result points to an element reached through doc and must not outlive it. With
  // Method(Written(), "sales") the temporary document lasts to the end of the full expression, so
  // the pointer may be followed there but not stored.
  const didcore::VerificationMethod* Method(const didcore::DIDDocument& doc, std::string_view fragment) const {
    for (const auto& m : didcore::Items(doc.verification_method)) {
      if (m.id == OrgDid() + "#" + std::string(fragment)) {
        return &m;
      }
    }
    return nullptr;
  }
  // ExpectSignedByOrg checks did.json.vrfy against did.json as written, the ML-DSA-44 proof included.
  void ExpectSignedByOrg() const {
    // Needs the acme profile in config_: at() throws once ForgetProfiles has emptied the map.
    test::ProfileKeys org{org_, {.name = "acme", .did = OrgDid(), .key_id = "active"}, config_.profiles.at("acme")};
    auto pq = multibase::DecodeKey(multibase::Kind::kMLDSA44, org_.pq_multibase);
    ASSERT_TRUE(pq.has_value());
    // The key set holds the ML-DSA-44 key as multibase text, while the verifier's record takes the
    // decoded key, so it is converted and filled in separately.
    org.pq_public_key = *pq;
    auto sidecar = vrfy::Parse(Home() / "did.json.vrfy");
    ASSERT_TRUE(sidecar.has_value());
    // Asked for separately, so that a sidecar carrying only the classical signature fails here by
    // name, whatever the verifier makes of an absent proof.
    ASSERT_TRUE(sidecar->pq_manifest_proof.has_value());
    EXPECT_EQ(sidecar->version, "3.0");
    EXPECT_EQ(sidecar->did, OrgDid());
    auto ok = signer::testutil::VerifySidecar(Home() / "did.json", Home() / "did.json.vrfy", org, nullptr);
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  }

  test::KeySet org_;
  config::Config config_;
};

TEST_F(ReconcileProgramTest, AddsMissingKeysSignsAndPushesThenHasNothingToAdd) {
  // With an identity named by the organisation's profile the run has somewhere to push to. The
  // tests that set none get the self-managed hint or pass --no-push.
  config_.identities["acme"] = OrgIdentity();
  config_.profiles["acme"].identity = "acme";
  const test::KeySet sales = Department("sales");
  Publish();
  auto run = Reconcile();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text, Lines({"  Organisation: " + OrgDid() + " (profile acme)", "  + sales: #sales, #sales-encrypt added",
                                    "  did.json updated (1 profile(s) added, 0 key(s) re-encoded)",
                                    "  did.json.vrfy re-signed", "  Publishing with identity acme",
                                    "  Pushed to the managed service"}));
  const didcore::DIDDocument doc = Written();
  for (std::string_view fragment : {"sales", "sales-encrypt"}) {
    const auto* m = Method(doc, fragment);
    ASSERT_NE(m, nullptr) << fragment;
    // The added methods take over the controller already used in the document.
    EXPECT_EQ(m->controller, kController);
  }
  EXPECT_EQ(Method(doc, "sales")->public_key_multibase, sales.signing_multibase);
  EXPECT_EQ(Method(doc, "sales-encrypt")->public_key_multibase, sales.encryption_multibase);
  ExpectSignedByOrg();
  auto pushed = service_->Requests(test::EnrolRoute::kPushDocument);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].path, "/api/business/cust-1/.well-known/did.json");

  // Both files are compared byte for byte after the second run. A fresh signature or a rewritten
  // document would show here even if the keys stayed the same.
  const std::string did_json = Slurp(Home() / "did.json");
  const std::string sidecar = Slurp(Home() / "did.json.vrfy");
  run = Reconcile();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_text, Lines({"  Organisation: " + OrgDid() + " (profile acme)", "  - sales: #sales already in did.json",
                                    "  Nothing to add; did.json already lists every organisation profile."}));
  EXPECT_EQ(Slurp(Home() / "did.json"), did_json);
  EXPECT_EQ(Slurp(Home() / "did.json.vrfy"), sidecar);
  // The count covers both runs, so 1 means that the second run, having found nothing to add, did
  // not push.
  EXPECT_EQ(Count(test::EnrolRoute::kPushDocument), 1u);
}

TEST_F(ReconcileProgramTest, ChangedKeyIsReplacedAndTheOldOneKeptInHistory) {
  const test::KeySet sales = Department("sales");
  // Made outside KeysDir, so these keys can be published under the id sales while the department's
  // folder and profile hold different ones. The reconciliation then meets a known id with another
  // key behind it.
  const test::KeySet old = test::NewKeySet(Home() / "old", "sales");
  Publish([&](didcore::DIDDocument& doc) {
    doc = *didcore::AppendKeys(doc, {.public_key_multibase = old.signing_multibase,
                                .encrypt_key_multibase = old.encryption_multibase, .key_id = "sales",
                                .encrypt_key_id = "sales-encrypt", .created = "2025-01-01T00:00:00Z"});
  });
  auto run = Reconcile({"--no-push"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  + sales: #sales, #sales-encrypt replaced (previous key kept in keyHistory)\n"));
  // The profile names no identity, which without the flag ends in the self-managed hint, as the
  // re-encoding test shows. With --no-push that hint must stay away as well.
  EXPECT_THAT(run.stdout_text, ::testing::Not(HasSubstr("Self-managed")));
  const didcore::DIDDocument doc = Written();
  EXPECT_EQ(Method(doc, "sales")->public_key_multibase, sales.signing_multibase);
  // One retired entry for the signing key and one for the encryption key, in that order, since
  // both were replaced.
  ASSERT_EQ(doc.key_history.size(), 2u);
  EXPECT_EQ(doc.key_history[0].public_key_multibase, old.signing_multibase);
  // A retired key has to carry the time it was withdrawn; being listed in the history alone is not
  // enough.
  EXPECT_FALSE(doc.key_history[0].deactivated.empty());
  // The references name the current key once; the retired one left them.
  EXPECT_EQ(std::ranges::count(*doc.assertion_method, OrgDid() + "#sales"), 1);
  EXPECT_EQ(Count(test::EnrolRoute::kPushDocument), 0u);
  ExpectSignedByOrg();
}

TEST_F(ReconcileProgramTest, OlderKeyTextIsReEncodedAndStillCountsAsPublished) {
  const test::KeySet sales = Department("sales");
  auto raw = multibase::DecodeKey(multibase::Kind::kEd25519, sales.signing_multibase);
  ASSERT_TRUE(raw.has_value());
  // The same key bytes spelled differently: the multibase prefix u followed by unpadded base64url,
  // instead of the z6Mk… form. Comparing the texts would take it for a changed key and retire it,
  // so the program has to compare decoded keys.
  const std::string older = "u" + text::Base64Encode(*raw, text::Base64::kRawUrl);
  Publish([&](didcore::DIDDocument& doc) {
    doc = *didcore::AppendKeys(doc, {.public_key_multibase = older, .encrypt_key_multibase = sales.encryption_multibase,
                                .key_id = "sales", .encrypt_key_id = "sales-encrypt"});
  });
  auto run = Reconcile();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // Only the signing key was written in the older form, hence 1 re-encoded and 0 added. The new
  // spelling changes the file's bytes, so the sidecar must be signed again although no key
  // changed.
  EXPECT_EQ(run.stdout_text,
            Lines({"  Organisation: " + OrgDid() + " (profile acme)", "  - sales: #sales already in did.json",
                   "  ~ 1 key(s) re-encoded in the standard multibase form (z6Mk\u2026, same keys)",
                   "  did.json updated (0 profile(s) added, 1 key(s) re-encoded)", "  did.json.vrfy re-signed",
                   "  Self-managed: publish did.json to your domain to make the change live."}));
  EXPECT_EQ(Method(Written(), "sales")->public_key_multibase, sales.signing_multibase);
}

TEST_F(ReconcileProgramTest, AdoptsKeyFoldersWithoutAProfile) {
  test::NewKeySet(KeysDir(), "hr");
  // This folder and the next two hold complete key sets too and must still not be adopted, so
  // having keys is not sufficient for a folder to become a profile.
  test::NewKeySet(KeysDir(), "Sales");
  test::NewKeySet(KeysDir(), "backup");
  test::NewKeySet(KeysDir(), "archive");
  // A folder without keys and a plain file among the key folders have to be passed over without
  // failing the run.
  fs::create_directories(KeysDir() / "empty");
  home_.Write("keys/loose", "a file, not a folder");
  Publish();
  auto run = Reconcile({"--no-push"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  - hr: key directory without a profile; adopted as a department profile of " + OrgDid() +
                        "\n  + hr: #hr, #hr-encrypt added\n"));
  const config::Config after = LoadConfig();
  // Two profiles are acme and hr, which proves that none of the other entries under keys was
  // adopted.
  EXPECT_EQ(after.profiles.size(), 2u);
  ASSERT_TRUE(after.profiles.contains("hr"));
  const config::Profile& hr = after.profiles.at("hr");
  EXPECT_EQ(hr.key_type, "department");
  EXPECT_EQ(hr.did, OrgDid());
  EXPECT_EQ(hr.encrypt_key_path, (KeysDir() / "hr" / "encryption.pem").native());
  EXPECT_TRUE(hr.identity.empty());
}

TEST_F(ReconcileProgramTest, ExistingEncryptionKeyIsAdoptedNotReplaced) {
  const test::KeySet ops = Department("ops");
  // The private encryption key of ops stays on disk, but config.json no longer names it and its
  // public half is deleted below. The program has to find the PEM by its place in the folder and
  // derive the public key from it.
  config_.profiles["ops"].encrypt_key_path.clear();
  config_.profiles["ops"].encrypt_key_id.clear();
  const std::string pem = Slurp(ops.EncryptionKey());
  fs::remove(ops.dir / "encryption.pub");
  const test::KeySet bare = Department("bare");
  // For bare both halves are deleted, so here there is nothing to adopt and a new key must be
  // generated.
  fs::remove(bare.EncryptionKey());
  fs::remove(bare.dir / "encryption.pub");
  config_.profiles["bare"].encrypt_key_path.clear();
  Publish();
  auto run = Reconcile({"--no-push"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  - bare: no encryption key; generated " + bare.EncryptionKey().native() + "\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  - ops: no encryption key in config.json; adopted " +
                                         ops.EncryptionKey().native() + "\n  + ops: #ops, #ops-encrypt added\n"));
  // The PEM must be unchanged to the byte: with a new private key in its place, anything already
  // encrypted to the old public key could no longer be opened.
  EXPECT_EQ(Slurp(ops.EncryptionKey()), pem);
  EXPECT_TRUE(fs::exists(ops.dir / "encryption.pub"));
  // The published key equals the one from before encryption.pub was deleted, so it was derived
  // from the kept PEM.
  EXPECT_EQ(Method(Written(), "ops-encrypt")->public_key_multibase, ops.encryption_multibase);
  const config::Config after = LoadConfig();
  EXPECT_EQ(after.profiles.at("ops").encrypt_key_path, ops.EncryptionKey().native());
  EXPECT_EQ(after.profiles.at("ops").encrypt_key_id, "ops-encrypt");
  EXPECT_TRUE(fs::exists(bare.EncryptionKey()));
  EXPECT_EQ(after.profiles.at("bare").encrypt_key_path, bare.EncryptionKey().native());
}

TEST_F(ReconcileProgramTest, OtherDocumentsAreSkipped) {
  // Two different grounds for skipping: partner belongs to another DID, while finance shares the
  // organisation's DID but has a key type with its own document. Neither is an error, so the run
  // exits with 0.
  config_.profiles["partner"] = {.did = "did:web:partner.example", .key_type = "department", .key_id = "partner"};
  config_.profiles["finance"] = {.did = OrgDid(), .key_type = "shared", .key_id = "finance"};
  Publish();
  auto run = Reconcile();
  EXPECT_EQ(run.exit_status, 0);
  // The lines come in order of profile name, finance before partner, although partner was put in
  // first.
  EXPECT_EQ(run.stdout_text, Lines({"  Organisation: " + OrgDid() + " (profile acme)",
                                    "  - finance: has its own document (shared) \u2014 skipped",
                                    "  - partner: did:web:partner.example, not this organisation \u2014 skipped",
                                    "  Nothing to add; did.json already lists every organisation profile."}));
}

TEST_F(ReconcileProgramTest, IdentityChoiceFailsAfterTheDocumentIsWritten) {
  // Two identities exist and the acme profile names neither, so the program cannot tell which one
  // to publish with.
  config_.identities["one"] = OrgIdentity();
  config_.identities["two"] = OrgIdentity();
  config_.identities["two"].customer_id = "cust-2";
  Department("sales");
  Publish();
  auto run = Reconcile();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stdout_text, HasSubstr("  did.json.vrfy re-signed\n"));
  EXPECT_THAT(run.stderr_text, StartsWith("Error: "));
  // The failed choice stops only the push. The document with the new key and its signature are
  // already on disk and stay there.
  EXPECT_NE(Method(Written(), "sales"), nullptr);
  EXPECT_EQ(Count(test::EnrolRoute::kPushDocument), 0u);
}

// Killed at each of its writes, the reconciliation leaves did.json, its sidecar and config.json agreeing once
// the next check has finished or cleared it: the document before with its sidecar and config.json without
// the adopted folder, or the new ones with both.
TEST_F(ReconcileProgramTest, KilledAtEachOfItsWritesTheDocumentItsSidecarAndConfigAgree) {
  Department("sales");
  Publish();
  // Saved by hand because this test calls Run itself rather than Reconcile, and the copy taken
  // below must contain config.json.
  SaveConfig(config_);
  test::NewKeySet(KeysDir(), "hr");  // a folder without a profile: adopted, so config.json changes too
  const fs::path pristine = tmp_.Path() / "pristine";
  fs::copy(Home(), pristine, fs::copy_options::recursive);
  int updated = 0;
  int told = 0;
  // The environment variable makes the program kill itself after its n-th write. The loop needs no
  // knowledge of how many there are: with five writes, rounds 1 to 5 would be killed and round 6
  // would run to its end and leave the loop.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    // Each round starts again from the same home, so a kill is never tested on top of what an
    // earlier round left behind.
    fs::remove_all(Home());
    fs::copy(pristine, Home(), fs::copy_options::recursive);
    auto run = Run({"business", "--reconcile-did", "--no-push"}, "",
                   {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
    // The check program performs the recovery, so it must run before the files are compared;
    // between the kill and this call they may disagree.
    auto check = test::Run(test::ProgramPath("quorvane-check"), {}, Env(), "");
    EXPECT_THAT(check.stdout_text, ::testing::Not(HasSubstr("did.json.vrfy does not sign")));
    // What the check finished or cleared is told as the reconciliation it was, and its report is of the
    // home as the recovery left it: the adopted folder a profile exactly when config.json names it.
    if (check.stdout_text.find("Interrupted Key Rotations") != std::string::npos) {
      ++told;
      EXPECT_THAT(check.stdout_text, HasSubstr("interrupted reconciliation of did.json"));
      EXPECT_THAT(check.stdout_text, ::testing::Not(HasSubstr("key rotation")));
    }
    // The starting home has no sidecar, so one found here was made by the reconciliation and must
    // match the document now on disk.
    if (fs::exists(Home() / "did.json.vrfy")) {
      auto sidecar = vrfy::Parse(Home() / "did.json.vrfy");
      ASSERT_TRUE(sidecar.has_value());
      EXPECT_EQ(sidecar->payload.document_hash, *crypto::HashFile(Home() / "did.json"));
    } else {  // none before the reconciliation: the document must be the one before too
      EXPECT_EQ(Slurp(Home() / "did.json"), Slurp(pristine / "did.json"));
    }
    // Neither outcome of the recovery may leave staging files behind, wherever in the home they
    // were.
    for (const auto& e : fs::recursive_directory_iterator(Home())) {
      EXPECT_FALSE(e.path().filename().native().starts_with(".rotation")) << e.path();
    }
    updated += Method(Written(), "sales") != nullptr ? 1 : 0;
    auto now = config::Load(Home() / "config.json");
    ASSERT_TRUE(now.has_value());
    // The adopted folder is in config.json exactly when its key is in did.json. A profile without
    // a published key, or the reverse, would mean that only one of the two files was carried
    // forward.
    EXPECT_EQ(now->profiles.contains("hr"), Method(Written(), "hr") != nullptr);
    EXPECT_EQ(now->profiles.contains("hr"), check.stdout_text.find("Profile: hr (") != std::string::npos);
    // Both departments are added by the same document, so one appearing without the other would be
    // a half-applied change.
    EXPECT_EQ(Method(Written(), "hr") != nullptr, Method(Written(), "sales") != nullptr);
    // Tested last so that the round which runs to its end passes through the same checks as the
    // killed ones.
    if (run.term_signal != SIGKILL) {
      EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
      break;
    }
  }
  // The round that was not killed counts for one. More than one therefore shows that at least one
  // killed reconciliation still ended with the new document.
  EXPECT_GT(updated, 1);
  EXPECT_GT(told, 0);  // some kills were finished or cleared by the check
}

// A reconciliation killed while it holds the config lock leaves the lock file naming a dead process: the
// next writer of config.json runs at once, whichever it is.
TEST_F(ReconcileProgramTest, AWriterKilledUnderTheConfigLockBlocksNoOtherWriter) {
  Department("sales");
  Publish();
  SaveConfig(config_);
  test::NewKeySet(KeysDir(), "hr");  // a folder without a profile: adopted, so config.json changes too
  const fs::path pristine = tmp_.Path() / "pristine";
  fs::copy(Home(), pristine, fs::copy_options::recursive);
  // Three commands that write config.json, each with the answers it reads from standard input.
  const struct {
    std::vector<std::string> args;
    std::string answers;
  } kWriters[] = {
      {{"--active", "sales"}, ""},
      {{"business", "--profile"}, "1\nit\nit@acme.example\nIan\n"},
      {{"business", "--reconcile-did", "--no-push"}, ""},
  };
  int under_lock = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    fs::remove_all(Home());
    fs::copy(pristine, Home(), fs::copy_options::recursive);
    auto run = Run({"business", "--reconcile-did", "--no-push"}, "",
                   {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
    // A run that was not killed has passed its last write, so a higher n would bring nothing new.
    if (run.term_signal != SIGKILL) {
      break;
    }
    // The lock file still being there is the sign that the kill came under the lock. Kills before
    // it was taken or after it was released do not concern this test.
    if (!fs::exists(Home() / config::kLockFileName)) {
      continue;
    }
    // Each kill under the lock is followed by the next writer in turn.
    const auto& w = kWriters[under_lock++ % std::size(kWriters)];
    SCOPED_TRACE(w.args[0] + " " + w.args[1]);
    auto next = Run(w.args, w.answers);
    EXPECT_EQ(next.exit_status, 0) << next.stderr_text;
    EXPECT_THAT(next.stderr_text, ::testing::Not(HasSubstr("locked")));
    // The next writer must also clear the stale file away, or the one after it would meet the same
    // dead process.
    EXPECT_FALSE(fs::exists(Home() / config::kLockFileName));
  }
  // Fewer kills under the lock than commands would leave some command untried while the test still
  // passed.
  EXPECT_GE(under_lock, static_cast<int>(std::size(kWriters)));
}

TEST_F(ReconcileProgramTest, UnwritableSidecarIsAWarningNamingIt) {
  Department("sales");
  Publish();
  // A directory at the sidecar's path makes writing it fail for root as well, which removing write
  // permission would not.
  fs::create_directories(Home() / "did.json.vrfy");
  auto run = Reconcile({"--no-push"});
  // Failing to sign is only a warning: the updated document is kept and the status stays 0.
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stderr_text, StartsWith("  Warning: could not re-sign did.json: writing did.json.vrfy: "));
  EXPECT_THAT(run.stderr_text, HasSubstr(" \u2014 " + (Home() / "did.json.vrfy").native() + " left stale\n"));
  EXPECT_NE(Method(Written(), "sales"), nullptr);
}

TEST_F(ReconcileProgramTest, UnloadablePQKeySignsWithoutItsProofAndSaysSo) {
  Department("sales");
  Publish();
  home_.Write("keys/acme/signing_pq.pem", "not a key");
  // The content has to be written first, since without permissions an ordinary user could not open
  // the file again.
  fs::permissions(KeysDir() / "acme" / "signing_pq.pem", fs::perms::none);
  auto run = Reconcile({"--no-push"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  // Root can read the file whatever its mode, so the warning and the absent proof are checked only
  // for other users. The exit status is checked for both.
  if (::geteuid() != 0) {
    EXPECT_THAT(run.stderr_text, StartsWith("  Warning: could not load the org ML-DSA-44 key: "));
    auto sidecar = vrfy::Parse(Home() / "did.json.vrfy");
    ASSERT_TRUE(sidecar.has_value());
    // The sidecar is still written, with the proof left out rather than the whole signature given
    // up.
    EXPECT_FALSE(sidecar->pq_manifest_proof.has_value());
  }
}

TEST_F(ReconcileProgramTest, RefusalsTouchNothing) {
  // The order matters: the last case empties config_ and nothing fills it again, so a case placed
  // after it would also run without an organisation profile.
  const struct {
    std::string name;
    std::function<void(ReconcileProgramTest&)> arrange;
    std::string err;
  } kCases[] = {
      {"no did.json", [](ReconcileProgramTest&) {},
       "Error: no " + (home_.Path() / "did.json").native() + " \u2014 set up the organisation identity first\n"},
      {"did.json of another DID",
       [](ReconcileProgramTest& t) { t.WriteDidJson(R"({"id": "did:web:other.example"})"); },
       "Error: did.json is did:web:other.example but the org profile is " + OrgDid() + "\n"},
      {"no organisation profile",
       [](ReconcileProgramTest& t) {
         t.Publish();
         t.ForgetProfiles();
       },
       "Error: no organisation profile (keyType org / key id active) in config.json.\n"
       "       Run `quorvane-setup --managed TOKEN UUID` or `business --self-managed` first.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Takes away the document of the case before, so that a case whose arrange does nothing really
    // starts without one.
    fs::remove(Home() / "did.json");
    c.arrange(*this);
    const std::string before = fs::exists(Home() / "did.json") ? Slurp(Home() / "did.json") : "";
    auto run = Reconcile();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text, c.err);
    EXPECT_EQ(fs::exists(Home() / "did.json") ? Slurp(Home() / "did.json") : "", before);
    // Nothing may be signed on a refusal, even where did.json exists and is readable.
    EXPECT_FALSE(fs::exists(Home() / "did.json.vrfy"));
  }
}

}  // namespace
}  // namespace quorvane::setupcli
