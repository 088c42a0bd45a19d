// business --shared-profile as an administrator runs it: the built quorvane-setup on the organisation's
// machine, the enrolment-service double giving the profile's context and storing what is published; each
// stored grant is opened with the member's key and checked as the member's sync pass checks it.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/org_program_fixture.h"
#include "cmd/quorvane-setup/program.h"
#include "internal/config/lock.h"
#include "internal/setup/api_records.h"
#include "internal/setup/key_archive.h"
#include "internal/setup/staged_rotation.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/didcore/keys.h"
#include "internal/sharedprofile/sharedprofile.h"
#include "internal/sharedprofile/test_grants.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "platform/text/time.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::kCustomer;
using testing::kOrgToken;
using test::KeySet;
using testing::Slurp;

// Holds an organisation's machine with profile acme as its signer, and a context for profile
// finance with two holders. A test edits context_ or the files, runs the command, then reads what
// the service double received. Ann has an encryption key and Bob has none, so a normal publication
// stores one grant.
class SharedProfileProgramTest : public testing::OpsProgramTest {
 protected:
  // The base SetUp comes first, since the home, the service double and the helpers used here
  // belong to it; ASSERT_NO_FATAL_FAILURE stops this one if it failed.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpsProgramTest::SetUp());
    org_ = test::NewKeySet(KeysDir(), "acme", /*pq=*/true);
    config_ = test::EmptyConfig({.display_name = "Acme"});
    config_.active_profile = "acme";
    config_.identities["acme"] = OrgIdentity();
    config_.profiles["acme"] = test::ProfileRecord(org_, {.did = OrgDid(), .key_type = "org", .key_id = "active", .identity = "acme"});
    // Partner points at the organisation's own signing key but has another DID, so a refusal to
    // sign as partner comes from the DID and not from a key that cannot be loaded.
    config_.profiles["partner"] = {.did = "did:web:partner.example", .key_type = "org", .key_id = "active",
                                   .private_key_path = org_.SigningKey().native()};
    SaveConfig(config_);
    auto ann = sharedprofile::testutil::MakeMemberKey();
    ASSERT_TRUE(ann.has_value());
    ann_.emplace(std::move(*ann));
    for (const auto& [uuid, name] : {std::pair{"m-ann", "ann"}, std::pair{"m-bob", "bob"}}) {
      service_->AddMember(std::string(kCustomer), {.uuid = uuid, .token = std::string("token-") + name,
                                                   .email = std::string(name) + "@acme.example", .slug = name});
    }
    // No key_version is set and next_version is 1: this is a profile that was never published.
    // Ann's public key goes into the context while its private half stays in ann_, which lets the
    // tests open her grant as she would.
    context_ = {.business = {.uuid = std::string(kCustomer), .name = "Acme", .org_did = OrgDid()},
                .profile = {.name = "finance",
                            .display_name = "Finance",
                            .did = FinanceDid(),
                            .visibility = "internal",
                            .emails = {"finance@acme.example"}},
                .recipients = {{.member_uuid = "m-ann",
                                .email = "ann@acme.example",
                                .display_name = "Ann",
                                .slug = "ann",
                                .did = OrgDid() + ":members:ann",
                                .encrypt_key_multibase = ann_->public_multibase},
                               {.member_uuid = "m-bob", .email = "bob@acme.example", .display_name = "Bob", .slug = "bob"}},
                .next_version = 1};
  }
  std::string FinanceDid() const { return OrgDid() + ":public:finance"; }
  fs::path FinanceKeys() const { return KeysDir() / "finance"; }
  // Follows the did:web rule that colons after the host become folders: ":public:finance" is found
  // at public/finance/did.json.
  fs::path FinanceDocument() const { return Home() / "public" / "finance" / "did.json"; }

  // Share runs the command with the context as it stands.
  test::RunResult Share(std::vector<std::string> more = {}) const {
    // The context is encoded anew for each run, so a change to context_ takes effect at the next
    // Share. A test that calls Run directly has to hand the context to the service itself.
    service_->SetSharedContext(std::string(kCustomer), "finance", json::WriteCompact(json::Encode(context_)));
    std::vector<std::string> args = {"business", "--shared-profile", "finance", "--action-token",
                                      std::string(kOrgToken)};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  // Published makes the context that of a profile published at `version` with the keys of `keys`.
  void Published(std::int64_t version, const test::KeySet& keys) {
    // Version 3 gives next_version 4. The document carries just a signing and an encryption key,
    // and it is built from `keys`, so passing a different set than the one on disk makes a
    // mismatch on purpose.
    context_.profile.key_version = version;
    context_.next_version = version + 1;
    context_.did_document = didcore::BuildDIDDocument({.did = FinanceDid(),
                                                       .public_key_multibase = keys.signing_multibase,
                                                       .encrypt_key_multibase = keys.encryption_multibase,
                                                       .key_id = "finance",
                                                       .encrypt_key_id = "finance-encrypt",
                                                       .controller = OrgDid()});
  }
  // Has to hold the same keys as org_, including the ML-DSA-44 one under "active-pq", because
  // AnnsGrant checks the bundle's signatures against this document.
  didcore::DIDDocument SignerDocument() const {
    return didcore::BuildDIDDocument({.did = OrgDid(),
                                      .public_key_multibase = org_.signing_multibase,
                                      .encrypt_key_multibase = org_.encryption_multibase,
                                      .pq_key_multibase = org_.pq_multibase,
                                      .pq_key_id = "active-pq"});
  }
  // AnnsGrant opens the grant stored for Ann and checks it against the profile's document; it gives the
  // opened bundle.
  sharedprofile::Opened AnnsGrant(const didcore::DIDDocument& published, std::int64_t version) const {
    // Failures are recorded with EXPECT and answered with an empty result, as gtest's ASSERT
    // macros cannot be used in a function that returns a value. The early returns keep back() and
    // the dereference below from running on nothing.
    const auto grants = service_->Grants(std::string(kCustomer), "m-ann");
    EXPECT_EQ(grants.size(), 1u);
    if (grants.empty()) {
      return {};
    }
    auto ciphertext = text::Base64Decode(grants.back().enc);
    EXPECT_TRUE(ciphertext.has_value());
    auto opened = sharedprofile::Open(*ciphertext, ann_->private_key);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (!opened) {
      return {};
    }
    const didcore::DIDDocument signer = SignerDocument();
    // Opening shows that Ann can decrypt the bundle; this shows that it is signed by the
    // organisation, matches the profile's published document and carries the expected key version.
    auto verified = sharedprofile::Verify(*opened, &signer, &published, OrgDid(), "finance", version);
    EXPECT_TRUE(verified.has_value()) << verified.error().Text();
    return *opened;
  }
  // A document that does not parse fails the test and comes back empty, so the caller's next
  // comparison fails too instead of reading an empty result.
  didcore::DIDDocument LocalDocument() const {
    auto doc = didcore::ParseDIDDocument(Slurp(FinanceDocument()));
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : didcore::DIDDocument{};
  }
  // FinanceSection is the check's section of profile finance.
  static std::string FinanceSection(const std::string& report) {
    // The section runs to the blank line before the next "── " heading. If finance is the last
    // section, the second find gives npos; npos minus start is still more than what is left, and
    // substr then stops at the end of the report. A missing section gives "", which no HasSubstr
    // on it can match.
    const std::size_t start = report.find("Profile: finance");
    if (start == std::string::npos) {
      return "";
    }
    return report.substr(start, report.find("\n\n\u2500\u2500 ", start) - start);
  }
  json::Value PublishBody() const {
    // Gives the body of the latest publish request. With none received, the EXPECT fails and "{}"
    // is parsed in its place, so that back() is not called on an empty list.
    auto requests = service_->Requests(test::EnrolRoute::kSharedPublish);
    EXPECT_FALSE(requests.empty());
    auto body = json::Parse(requests.empty() ? "{}" : requests.back().body);
    return body ? *body : json::Value();
  }

  test::KeySet org_;
  // The config as last saved by the fixture. The command changes config.json and not this copy, so
  // tests read results with LoadConfig, and a change made here counts only after SaveConfig.
  config::Config config_;
  // Optional because the key is made in SetUp, by a call that can fail, and not when the fixture
  // is constructed.
  std::optional<sharedprofile::testutil::MemberKey> ann_;
  setup::SharedContext context_;
};

// Takes a profile from no keys at all to published, and checks the same result from four sides:
// the printed text, the files and config entry on this machine, the request sent, and the grant as
// Ann opens it.
TEST_F(SharedProfileProgramTest, FirstPublicationGrantsEveryHolderWithAKey) {
  auto run = Share();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
  EXPECT_EQ(run.stderr_text, "");
  const std::string rule50 = Rule(50, kDoubleRule) + "\n";
  const std::string rule60 = Rule(60, kSingleRule) + "\n";
  // The header shows the state before the run, hence v0; the closing line shows v1, the version
  // just published.
  EXPECT_THAT(run.stdout_text, StartsWith("  Identity: acme (business (org))\n"
                                          "  Business: Acme\n"
                                          "  Profile:  #finance (Finance, keys v0, internal)\n"
                                          "  Signer:   " + OrgDid() + "#active (profile acme)\n" + rule50));
  const std::string fingerprint = sharedprofile::Fingerprint(ann_->public_multibase);
  // The expected text stops at "(" and the next check resumes at " bytes)", which leaves the
  // bundle's size out of the comparison.
  EXPECT_THAT(run.stdout_text, HasSubstr(rule50 +
                                         "  Encrypting the bundle for each holder. Compare each fingerprint with what\n"
                                         "  the member sees from `quorvane-check` if you want to be sure of the key:\n"
                                         "    - Ann <ann@acme.example>  key " + fingerprint + "  ("));
  EXPECT_THAT(run.stdout_text,
              EndsWith(" bytes)\n    - Bob <bob@acme.example>: no encrypt key on record, skipped\n" + rule60 +
                       "  #finance published: keys v1, 1 bundle(s) stored\n"
                       "  Each holder's quorvane-service installs it on its next poll (or: quorvane-setup --sync).\n" +
                       rule60));

  // The profile was installed here: keys, its document, its entry.
  const didcore::DIDDocument local = LocalDocument();
  EXPECT_EQ(local.id, FinanceDid());
  const config::Config after = LoadConfig();
  // An ASSERT, since at() below would throw if the entry were missing.
  ASSERT_TRUE(after.profiles.contains("finance"));
  EXPECT_EQ(after.profiles.at("finance").key_type, "shared");
  EXPECT_EQ(after.profiles.at("finance").identity, "acme");
  // The check finds the new profile as it should be: named by its identity, its sidecar signing its document.
  auto check = test::Run(test::ProgramPath("quorvane-check"), {}, Env(), "");
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("Profile 'finance' names no identity")));
  EXPECT_THAT(check.stdout_text, HasSubstr("  profiles: acme, finance\n"));
  EXPECT_THAT(FinanceSection(check.stdout_text), HasSubstr("did.json.vrfy signs did.json as it is now"))
      << check.stdout_text;

  // One request published keys, document and the one grant.
  const json::Value body = PublishBody();
  EXPECT_TRUE(body.Find("new_keys")->bool_value());
  EXPECT_EQ(body.Find("did_document")->StringAt("id"), FinanceDid());
  EXPECT_EQ(body.StringAt("signer_did"), OrgDid());
  // Bob is in the context but has no key to encrypt to, so he gets no grant and the run still
  // succeeds.
  ASSERT_EQ(body.Find("grants")->items().size(), 1u);
  const json::Value& grant = body.Find("grants")->items()[0];
  EXPECT_EQ(grant.StringAt("member_uuid"), "m-ann");
  EXPECT_EQ(grant.Find("meta")->StringAt("recipientKeyId"), "ann-encrypt");
  EXPECT_EQ(grant.Find("meta")->StringAt("originalFile"), "finance.quorvane-profile.json");

  // Ann's grant opens with her key and passes every check her sync pass makes; the signer's ML-DSA-44 key
  // signed it too.
  const sharedprofile::Opened opened = AnnsGrant(local, 1);
  EXPECT_THAT(opened.vrfy_bytes, HasSubstr("pqManifestProof"));
  EXPECT_EQ(opened.profile.emails, std::vector<std::string>{"finance@acme.example"});
}

// The publish request fails after the keys were made, so they stay on disk unpublished. The
// refusal is scripted once, which lets the second run reach the service normally and publish.
TEST_F(SharedProfileProgramTest, FailedPublicationOfNewKeysCanBeRunAgain) {
  service_->ScriptOnce(test::EnrolRoute::kSharedPublish, test::EnrolAnswer::Reason(409, "token_used"));
  auto run = Share();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: failed to publish shared profile: "));
  EXPECT_THAT(run.stderr_text,
              EndsWith("\n       The keys were generated in " + FinanceKeys().native() +
                       "; mint a new token from the dashboard and run again.\n"));
  EXPECT_TRUE(fs::exists(FinanceKeys() / "signing.pem"));

  // The run again archives those keys first; archives are named by the second and never replaced, so it
  // comes in a later second, as a person's second run does.
  for (const std::time_t first = std::time(nullptr); std::time(nullptr) == first;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run = Share();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // Still version 1: the refused publication used up no version, as the context did not change
  // between the runs.
  AnnsGrant(LocalDocument(), 1);
}

// A rotation killed at each of its writes leaves keys that the profile's document publishes: killed before
// its journal, the next check clears it and the old keys and document stay; killed after it, the check
// finishes it and the new ones are in place. Either way a later rotation runs as usual.
TEST_F(SharedProfileProgramTest, ARotationKilledAtEachOfItsWritesIsFinishedOrCleared) {
  // A first publication gives the rotation something to replace; the context is then moved on to
  // version 1, as the service would give it after that publication.
  ASSERT_EQ(Share().exit_status, 0);
  context_.profile.key_version = 1;
  context_.next_version = 2;
  context_.did_document = LocalDocument();
  // Set by hand because the loop calls Run, which can pass the kill variable in the environment,
  // instead of Share.
  service_->SetSharedContext(std::string(kCustomer), "finance", json::WriteCompact(json::Encode(context_)));
  // The home as it stands before a rotation. Each round starts from this copy, so what one killed
  // run left cannot affect the next.
  const fs::path pristine = tmp_.Path() / "pristine";
  fs::copy(Home(), pristine, fs::copy_options::recursive);
  const std::string old_signing = Slurp(FinanceKeys() / "signing.pub");

  // Agree: the document's #finance is the key on disk, and nothing of a rotation is left.
  const auto agree = [&] {
    // ASSERT is possible here because the lambda returns nothing, but it leaves just the lambda
    // and not the test.
    auto pub = pemio::LoadEd25519PublicKey(FinanceKeys() / "signing.pub");
    ASSERT_TRUE(pub.has_value());
    const didcore::DIDDocument doc = LocalDocument();
    std::string published;
    for (const auto& vm : didcore::Items(doc.verification_method)) {
      // The '#' and the end of the id matter: "#finance-encrypt" must not be taken for the signing
      // key. If no method matches, `published` stays empty and the comparison below fails.
      if (vm.id.ends_with("#finance")) {
        published = vm.public_key_multibase;
      }
    }
    EXPECT_EQ(published, multibase::EncodeKey(multibase::Kind::kEd25519, pub->bytes));
    for (const auto& e : fs::recursive_directory_iterator(Home())) {
      EXPECT_FALSE(e.path().filename().native().starts_with(".rotation")) << e.path();
    }
  };
  int cleared = 0;
  int finished = 0;
  // Has no upper bound: n rises until a run makes fewer writes than n and so ends by itself. With
  // 12 writes, rounds 1 to 12 are killed and round 13 completes, is checked and ends the loop.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    fs::remove_all(Home());
    fs::copy(pristine, Home(), fs::copy_options::recursive);
    auto run = Run({"business", "--shared-profile", "finance", "--action-token", std::string(kOrgToken), "--rotate"},
                   "", {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
    if (run.term_signal != SIGKILL) {
      ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
      agree();
      break;
    }
    // The check is what finishes or clears the rotation, so the key is compared with the old one
    // after it has run and not before.
    auto checked = test::Run(test::ProgramPath("quorvane-check"), {}, Env(), "");
    const bool moved = Slurp(FinanceKeys() / "signing.pub") != old_signing;
    // A round may print neither message, when the kill came before there was a rotation to
    // recover. It is counted in neither total, but agree() still has to hold.
    if (checked.stdout_text.find("Finished an interrupted key rotation of profile 'finance'") != std::string::npos) {
      ++finished;
      EXPECT_TRUE(moved);
    } else if (checked.stdout_text.find("Cleared an interrupted key rotation of profile 'finance'") !=
               std::string::npos) {
      ++cleared;
      EXPECT_FALSE(moved);
    }
    agree();
  }
  // Without these lower bounds the test would pass even if the kills took no effect and the first
  // round simply completed.
  EXPECT_GT(cleared, 5);
  EXPECT_GT(finished, 3);
  // The home now holds the keys of the completed round, while the context still gives the document
  // of version 1. A run without --rotate refuses such a difference; with it, the keys are replaced
  // and the run succeeds.
  auto again = Share({"--rotate"});
  EXPECT_EQ(again.exit_status, 0) << again.stderr_text;
  agree();
}

// Follows the replaced keys to both places they must survive in: the private files in the archive
// folder and the public halves in the document's keyHistory.
TEST_F(SharedProfileProgramTest, RotationKeepsOldKeysInHistoryAndTheArchive) {
  ASSERT_EQ(Share().exit_status, 0);
  const std::string old_signing = Slurp(FinanceKeys() / "signing.pem");
  const didcore::DIDDocument first = LocalDocument();
  context_.profile.key_version = 1;
  context_.next_version = 2;
  context_.did_document = first;
  // Drops the first publication's requests, so that what is looked at below comes from the
  // rotation.
  service_->ClearRequests();

  auto run = Share({"--rotate"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Archived previous keys to " + (FinanceKeys() / "archive").native() + "/"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  New keys generated\n  Old keys moved to keyHistory; document updated\n"));
  EXPECT_EQ(service_->Requests(test::EnrolRoute::kSharedContext).back().query, "rotate=1");

  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(FinanceKeys() / "archive")) {
    archives.push_back(entry.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(Slurp(archives[0] / "signing.pem"), old_signing);
  // Even the public key is readable by its owner alone once it is in the archive.
  EXPECT_EQ(testing::ModeOf(archives[0] / "signing.pub"), 0600u);
  EXPECT_NE(Slurp(FinanceKeys() / "signing.pem"), old_signing);

  const didcore::DIDDocument rotated = LocalDocument();
  // The three methods of the first document are all retired and three new ones take their place,
  // so both lists have three entries. Each retired one needs a deactivation time.
  ASSERT_EQ(rotated.key_history.size(), 3u);
  for (const auto& retired : rotated.key_history) {
    EXPECT_FALSE(retired.deactivated.empty());
  }
  // The retired methods keep their order: the first in the history is the first method of the
  // document before the rotation.
  EXPECT_EQ(rotated.key_history[0].public_key_multibase, (*first.verification_method)[0].public_key_multibase);
  EXPECT_EQ(didcore::Items(rotated.verification_method).size(), 3u);
  EXPECT_TRUE(PublishBody().Find("new_keys")->bool_value());
  // Ann's bundle is checked against the rotated document and version 2, which is the context's
  // next_version.
  AnnsGrant(rotated, 2);
  // The sidecar signs the rotated document, with the new keys.
  auto check = test::Run(test::ProgramPath("quorvane-check"), {}, Env(), "");
  EXPECT_THAT(FinanceSection(check.stdout_text), HasSubstr("did.json.vrfy signs did.json as it is now"))
      << check.stdout_text;
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("does not sign")));
}

// Two rotations within one second each keep their own copies of the older keys. The archive folders of the
// next two minutes are taken already, each with a marker, so both rotations meet a taken stamp whatever second
// they run in: each gets a folder of its own ("_2", "_3"), and no marker folder is touched.
TEST_F(SharedProfileProgramTest, TwoRotationsInOneSecondKeepTheirOwnCopies) {
  ASSERT_EQ(Share().exit_status, 0);
  const text::Time now = text::Time::Now();
  std::set<fs::path> taken;
  // Covers one second back to two minutes ahead, 122 stamps, so a run that starts late still meets
  // a taken one. The set skips a stamp that comes out twice and later tells these folders from
  // those the rotations made.
  for (int s = -1; s <= 120; ++s) {
    const fs::path dir = FinanceKeys() / "archive" / setup::KeyArchiveStamp(now.Add(std::chrono::seconds(s)));
    if (taken.insert(dir).second) {
      fs::create_directories(dir);
      std::ofstream(dir / "marker") << "taken";
    }
  }
  std::vector<std::string> signing;  // the signing key each rotation replaced
  for (std::int64_t version = 1; version <= 2; ++version) {
    SCOPED_TRACE(version);
    context_.profile.key_version = version;
    context_.next_version = version + 1;
    context_.did_document = LocalDocument();
    // Read before Share, which replaces the file. The context is brought up to date in each round
    // as well, so the second rotation starts from the document the first one left.
    signing.push_back(Slurp(FinanceKeys() / "signing.pem"));
    auto run = Share({"--rotate"});
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  }

  // Keyed by the content of signing.pem: if both folders held the same key they would fall
  // together into one entry, and the size check below would fail.
  std::map<std::string, fs::path> archived;  // by the signing key copied
  for (const auto& entry : fs::directory_iterator(FinanceKeys() / "archive")) {
    if (taken.contains(entry.path())) {
      EXPECT_EQ(Slurp(entry.path() / "marker"), "taken") << entry.path();
      EXPECT_EQ(std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()), 1) << entry.path();
      continue;
    }
    // Two rotations in the same second end in "_2" and "_3". If the clock moved on between them,
    // each finds just the marker folder in its way and both end in "_2".
    EXPECT_THAT(entry.path().filename().native(), ::testing::MatchesRegex(R"([0-9]{8}_[0-9]{6}_[23])"));
    // Six entries are the private and public files of three keys, so a copy that lacks one is
    // noticed.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()), 6) << entry.path();
    archived[Slurp(entry.path() / "signing.pem")] = entry.path();
  }
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_TRUE(archived.contains(signing[0]));
  EXPECT_TRUE(archived.contains(signing[1]));
}

// Uses the same empty list of recipients twice. With a document in use that means there is nothing
// to do and status 0; with a retired one the refusal comes first and gives status 1.
TEST_F(SharedProfileProgramTest, NothingToDoAndRetiredProfiles) {
  // The local keys are the published ones, so the run is not stopped by the comparison of keys
  // before it gets to the recipients.
  const test::KeySet finance = test::NewKeySet(KeysDir(), "finance");
  Published(3, finance);
  context_.recipients.clear();
  auto run = Share();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stdout_text,
              EndsWith("  Nothing to do: no member is waiting for a bundle. Tick holders in the dashboard first.\n"));

  context_.document_retired = true;
  run = Share();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text,
            "Error: #finance was retired: its published document has no active keys.\n"
            "       Re-run with --rotate to publish new keys (the retired ones stay in keyHistory).\n");
  EXPECT_EQ(service_->Requests(test::EnrolRoute::kSharedPublish).size(), 0u);
}

// Each case must fail with status 1, make no key folder for finance and send no publish request.
// They run from a bad name and a missing token, which need no context, to signers that cannot be
// used.
TEST_F(SharedProfileProgramTest, RefusalsBeforeAnythingIsMade) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"business", "--shared-profile", "fin-ance", "--action-token", "t"}, "Error: invalid profile name \"fin-ance\"\n"},
      {{"business", "--shared-profile", "finance"},
       "Usage: quorvane-setup business --shared-profile NAME --action-token TOKEN [--rotate] [--signer PROFILE]\n"},
      {{"business", "--shared-profile", "finance", "--action-token", std::string(kOrgToken), "--signer", "partner"},
       "Error: profile \"partner\" is did:web:partner.example, not an identity of " + OrgDid() + "; pass --signer\n"},
      {{"business", "--shared-profile", "finance", "--action-token", std::string(kOrgToken), "--signer", "ghost"},
       "Error: "},
  };
  // The cases bring their own arguments to Run, so the context that Share would have set is set
  // here for those that ask for it.
  service_->SetSharedContext(std::string(kCustomer), "finance", json::WriteCompact(json::Encode(context_)));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[2]);
    auto run = Run(c.args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, StartsWith(c.err));
    EXPECT_FALSE(fs::exists(FinanceKeys()));
  }
  EXPECT_EQ(service_->Requests(test::EnrolRoute::kSharedPublish).size(), 0u);

  // A shared profile cannot sign bundles, not even its own.
  config_.profiles["finance"] = {.did = FinanceDid(), .key_type = "shared", .key_id = "finance",
                                 .private_key_path = org_.SigningKey().native()};
  // The command reads config.json, so the entry just added has to be saved before the next run.
  SaveConfig(config_);
  auto run = Share({"--signer", "finance"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text,
            "Error: profile \"finance\" is itself a shared profile; sign with your own identity (--signer)\n");

  // With config.json gone the command stops at the enrolment check, though the arguments and the
  // token are the usual ones.
  fs::remove(ConfigFile());
  run = Share();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: this machine is not enrolled with the business"));
}

// Archiving has to succeed as a whole before a key is replaced. Here one file of the set cannot be
// copied, and the run must leave the signing key and the document byte for byte as they were.
TEST_F(SharedProfileProgramTest, KeysThatCannotBeArchivedAreNotReplaced) {
  ASSERT_EQ(Share().exit_status, 0);
  context_.profile.key_version = 1;
  context_.next_version = 2;
  context_.did_document = LocalDocument();
  const std::string signing = Slurp(FinanceKeys() / "signing.pem");
  const std::string document = Slurp(FinanceDocument());
  // A key file that is there but cannot be read (a folder in its place).
  fs::remove(FinanceKeys() / "encryption.pub");
  // A folder with the key's name exists but cannot be read as a file, whatever user runs the test;
  // taking away read permission would not stop root.
  fs::create_directories(FinanceKeys() / "encryption.pub");
  service_->ClearRequests();

  auto run = Share({"--rotate"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: archiving " + (FinanceKeys() / "encryption.pub").native() + ": "));
  EXPECT_EQ(Slurp(FinanceKeys() / "signing.pem"), signing);
  EXPECT_EQ(Slurp(FinanceDocument()), document);
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("New keys generated")));
  // Nothing may reach the service either, or members would be given keys that this machine does
  // not hold.
  EXPECT_TRUE(service_->Requests(test::EnrolRoute::kSharedPublish).empty());
}

TEST_F(SharedProfileProgramTest, RegrantChecksTheLocalKeysAreThePublishedOnes) {
  const test::KeySet finance = test::NewKeySet(KeysDir(), "finance");
  // Made outside the keys folder, so the command does not find it. It has the same profile name
  // but different keys, and serves as the published set that the local one fails to match.
  const test::KeySet other = test::NewKeySet(Home() / "elsewhere", "finance");

  // Keys here that the published document does not hold: grants of them would be refused by every member.
  Published(1, other);
  auto run = Share();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: local keys of #finance differ from the published ones; re-run with --rotate\n");
  EXPECT_TRUE(service_->Requests(test::EnrolRoute::kSharedPublish).empty());

  // The published keys: re-granted without new keys or document. The signer's ML-DSA-44 key is missing, so
  // the grant is signed without that proof.
  Published(1, finance);
  // Removes the file only; SignerDocument still lists the ML-DSA-44 key. AnnsGrant therefore also
  // shows that a bundle without that proof passes verification against a signer that publishes
  // such a key.
  fs::remove(org_.PQKey());
  run = Share();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  // The double rule frames the installation of new keys, so its absence shows that none took
  // place.
  EXPECT_THAT(run.stdout_text, Not(HasSubstr(Rule(50, kDoubleRule))));
  const json::Value body = PublishBody();
  EXPECT_FALSE(body.Find("new_keys")->bool_value());
  EXPECT_EQ(body.Find("did_document"), nullptr);
  // No document was installed on this machine, so the grant is checked against the one in the
  // context. Its version is 1 and not next_version, which is 2: granting the same keys again does
  // not raise the version.
  const sharedprofile::Opened opened = AnnsGrant(*context_.did_document, 1);
  EXPECT_THAT(opened.vrfy_bytes, Not(HasSubstr("pqManifestProof")));
  // Registered in config.json, since this machine had no entry for it.
  EXPECT_EQ(LoadConfig().profiles.at("finance").private_key_path, finance.SigningKey().native());
}

// Keys and document already match, so config.json is the one thing this run has to write here.
// Holding its lock makes that step fail alone, and the grant is still stored.
TEST_F(SharedProfileProgramTest, FailedRegistrationIsAWarningAndThePublicationGoesOn) {
  const test::KeySet finance = test::NewKeySet(KeysDir(), "finance");
  Published(1, finance);
  // Held until the end of the test, so the command cannot get the lock at a later try, and
  // LoadConfig below reads the file while it is still locked.
  const test::FlockHold other(Home() / config::kLockFileName);  // another writer holds the config lock
  auto run = Share();
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, StartsWith("  Warning: could not register #finance in config.json: config.json is "
                                          "locked by another Quorvane process"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  #finance published: keys v1, 1 bundle(s) stored\n"));
  // The warning was true: the entry is missing, although the publication itself went through with
  // status 0.
  EXPECT_FALSE(LoadConfig().profiles.contains("finance"));
}

}  // namespace
}  // namespace quorvane::setupcli
