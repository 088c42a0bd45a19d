// quorvane-check run as a user runs it: the built binary in a temporary home, nginx, the trust registry
// doubles and the enrolment-service double on loopback, its output and exit status.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-check/check_machine.h"
#include "internal/crypto/sha256.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/format.h"
#include "test/pty.h"
#include "test/testing.h"

namespace quorvane::check {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::kBusiness;

// Pairs are applied in order over the whole text, so a later pair also changes text that an
// earlier one put in. The search resumes after the inserted text, so a replacement that contains
// its own `from` is not expanded again. `from` must not be empty, because an empty match would be
// found without end.
std::string Replace(std::string s, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// Adds the expected text of a report to the machine. The expected reports hold placeholders
// because the ports and the temporary home differ from run to run.
class CheckProgramTest : public testutil::CheckMachine {
 protected:
  // Expected fills the placeholders of a report with this machine's addresses and paths.
  std::string Expected(std::string text) const {
    // The indexes follow the order in which Managed starts its registries: open, closed, legacy.
    // at() throws when they have not been started, so this is for use after Managed.
    return Replace(std::move(text), {{"{did}", nginx_->Did()},
                                     {"{web}", nginx_->Origin()},
                                     {"{keys}", (home_.Path() / "keys").native()},
                                     {"{open}", registries_.at(0)->Url()},
                                     {"{closed}", registries_.at(1)->Url()},
                                     {"{old}", registries_.at(2)->Url()},
                                     {"{enrol}", enrol_ ? enrol_->Url() : ""}});
  }
  // Errors outrank warnings in the verdict: 54, 9, 1 gives FAIL, 55, 9, 0 gives PASS (with
  // warnings), and PASS needs both to be zero. The text starts with the blank line that parts it
  // from the section before.
  static std::string Summary(int passed, int warnings, int errors) {
    const std::string verdict = errors > 0 ? "FAIL" : warnings > 0 ? "PASS (with warnings)" : "PASS";
    return text::Sprintf("\n── Summary ───────────────────────────────────────\n  %d passed, %d warning(s), %d error(s)\n"
                         "  Result: %s\n",
                         passed, warnings, errors, verdict);
  }
};

// The whole report for the home that Managed builds, up to the summary. Each ✓, ⚠ or ✗ line counts
// once in the summary and ℹ lines do not count: with the member section filled in there are 54, 9
// and 1 of them. A line added here therefore means changing the Summary numbers of the tests too.
// The {member} line stands for a block that has its own placeholder.
constexpr std::string_view kManagedReport = R"(Quorvane v1.4.0 — Configuration Check
  ✓ Environment: prod (default) — API host enrol.quorvane.net
Email → Signing Profile:
--------------------------------------------------
  acme@acme.test
    → profile: acme ← active
      did: {did}
  sales@acme.test
    → profile: sales
      did: {did}:public:sales

Active profile: acme
  DID:     {did}
  Key:     #active
  Type:    org
  Identity: acme (business (org))


── config.json ───────────────────────────────────
  ✓ Version: 3.5
  ✓ Display name: Acme Test
  ✓ Mode: MANAGED (3 identities: acme, member, pro)
  ✓ Profiles: 2 defined (acme, sales)
  ✓ Active profile: acme → exists
  ✓ emailMap: 2 mapping(s), all valid
  ✓ Profile types: 1 department, 1 org

── Identities ────────────────────────────────────
  ✓ acme: business (org) — {did} ← active
  ℹ   token: qvp_…, customer b-1
  ℹ   profiles: acme, sales
  ✓ member: business (member) — did:web:members.acme.test:m-1
  ℹ   token: qvp_…, customer b-1
  ⚠   no profile signs under this identity
  ✓ pro: professional — did:web:users.acme.test:p-1
  ℹ   token: qvp_…, customer p-1
  ⚠   no profile signs under this identity

── Trust Registries ──────────────────────────────
  ✓ Open Registry: DID document resolves ({open})
  ✓ Open Registry: TRQP v2.0 responding (public)
  ⚠ Open Registry: a queryToken is configured but this registry is public — the token is ignored
  ✓ Closed Registry: DID document resolves ({closed})
  ✓ Closed Registry: TRQP v2.0 responding (private, token accepted)
  ✓ Old List: DID document resolves ({old})
  ⚠ Old List: answers the legacy protocol, not ToIP TRQP v2.0
  ℹ Dashboard: managed by identity acme (the business's dashboard list)
  ℹ Dashboard: disabled in config

── Remote DID Documents ──────────────────────────
  ✓ Fetched: {web}/.well-known/did.json
  ⚠ Not published on the domain: {web}/public/sales/did.json (HTTP 404)
    Using the service's staged copy for the key checks: {enrol}/api/business/b-1/public/sales/did.json
    Verifiers cannot resolve this DID until the domain serves the document

── Profile: acme (org) [acme] ────────────────────
  ℹ Type: Business (org)
  ✓ DID: {did}
  ✓ Key directory: {keys}/acme
  ✓ signing.pem: exists
  ✓ signing.pub: exists
  ✓ encryption.pem: exists
  ✓ encryption.pub: exists
  ✓ Ed25519 signing: .pub matches private key
  ✓ X25519 encryption: .pub matches private key
  ✓ Ed25519 private key: loadable
  ✓ X25519 private key: loadable
  ✓ Local did.json: #active matches the local signing key
  ✓ Local did.json: #active-enc matches the local encryption key
  ✓ Published: #active found in remote did.json
  ✓ Key match: #active local == remote
  ✓ Published: #active-enc found in remote did.json
  ✓ Key match: #active-enc local == remote
  ⚠ Published: #active-enc uses the legacy key encoding (standard DID tools cannot read it) — the Quorvane managed service re-encodes it; afterwards: quorvane-setup --pull

── Profile: sales (department) [acme] ────────────
  ℹ Type: Business (department)
  ✓ DID: {did}:public:sales
  ✓ Key directory: {keys}/sales
  ✓ signing.pem: exists
  ✓ signing.pub: exists
  ✓ encryption.pem: exists
  ✓ encryption.pub: exists
  ✓ Ed25519 signing: .pub matches private key
  ✗ X25519 encryption: .pub does NOT match private key
  ✓ Ed25519 private key: loadable
  ✓ X25519 private key: loadable
  ✓ Local did.json: #sales matches the local signing key
  ✓ Local did.json: #sales-enc matches the local encryption key
  ✓ Published: #sales found in remote did.json
  ✓ Key match: #sales local == remote
  ✓ Published: #sales-enc found in remote did.json
  ✓ Key match: #sales-enc local == remote

── DID Freshness ─────────────────────────────────
  ✓ DID freshness: live #active matches managed copy

── Key History ───────────────────────────────────
  KEY ID               TYPE                         CREATED      STATUS
  ───────────────────────────────────────────────────────────────────────────
  active               Ed25519 (signing)            2025-03-01   active
  active-enc           X25519 (encryption)          2025-03-01   active
  2024-key             Ed25519 (signing)            2024-02-01   deactivated 2025-06-30
  ✓ Active keys: 2, Historical keys: 1

── Orphan Check ──────────────────────────────────
  ⚠ Orphan key directory: keys/gaia-x/ (no matching profile)
  ✓ All profiles have keys published in their DID documents
{member}
── Remote Orphan Profiles: acme ──────────────────
  ⚠ Remote orphan: public/retired/did.json exists on server but not in local config
    Remove with: quorvane-setup --remove retired
)";

// Compares the complete output, so a line that is new, missing or moved fails the test. The exit
// status is 1 through one error alone, the department's encryption.pub.
TEST_F(CheckProgramTest, AManagedHomeReportsEverySectionAndFailsOnAMismatchedKeyFile) {
  Managed();
  auto run = Check();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "");
  // The block starts with a newline for the blank line above it and ends with one, which together
  // with the newline after {member} makes the blank line below.
  const std::string member =
      "\n── Member Sync: member ───────────────────────────\n"
      "  ℹ Member: did:web:members.acme.test:m-1 <m@acme.test>\n"
      "  ℹ Org:    {did}\n"
      "  ✓ Last sync OK at 2026-03-01T10:00:03Z\n"
      "  ✓ Business reports this member as active\n"
      "  ⚠ Grants waiting to be installed: [hr@2 (failed: no key)]\n"
      "  ✓ Shared profile 'support' installed (v3, 2026-02-01T09:00:00Z)\n";
  // The member block goes in first because it contains {did}, which Expected then fills along with
  // the rest.
  EXPECT_EQ(run.stdout_text, Expected(Replace(std::string(kManagedReport), {{"{member}", member}})) +
                                 Summary(54, 9, 1));
  // The report may show a token's prefix, as in "qvp_…", but not the part after it.
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("org-token-secret")));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("backup")));  // keys/backup is never an orphan
}

// did.json's sidecar signs it only when its proofs verify with did.json's own keys: its document hash alone
// does not make it good.
TEST_F(CheckProgramTest, TheDocumentsSidecarSignsItOnlyWithProofsByItsKeys) {
  Managed();
  const test::ProfileKeys& acme = keys_[0];
  // The sidecars are made over the bytes on disk, since the document hash has to match the file
  // that the program reads.
  const std::string document = home_.Read("did.json");
  auto key = pemio::LoadEd25519PrivateKey(acme.profile.private_key_path);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  auto hash = crypto::Sha256(document);
  ASSERT_TRUE(hash.has_value());
  // Hash and size are right for did.json in every sidecar made here; the cases differ in the DID,
  // the key and the proofs. On failure it returns an empty document after failing the test.
  auto signed_by = [&](std::string did, const crypto::Ed25519PrivateKey& with) {
    auto sidecar = vrfy::Create({.did = std::move(did),
                                 .key_id = acme.profile.key_id,
                                 .private_key = with,
                                 .document_hash = crypto::HexLower(*hash),
                                 .file_size = static_cast<std::int64_t>(document.size()),
                                 .timestamp = "2026-03-01T10:00:00.000000Z"});
    EXPECT_TRUE(sidecar.has_value());
    return sidecar ? *sidecar : vrfy::VrfyDocument{};
  };
  auto other_key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(other_key.has_value());
  vrfy::VrfyDocument garbage = signed_by(acme.profile.did, *key);
  garbage.proof.proof_value = "z" + std::string(88, '1');
  // Both proofs are replaced while the hash and size stay right, so only the check of the proofs
  // can refuse this sidecar.
  garbage.manifest_proof.proof_value = garbage.proof.proof_value;
  const std::string good = vrfy::Marshal(signed_by(acme.profile.did, *key));
  std::string no_proof = good;
  // The opening quote is part of the search, so a longer member name that merely ends in "proof"
  // does not match.
  const std::size_t at = no_proof.find("\"proof\":");
  ASSERT_NE(at, std::string::npos) << good;
  // The 8 is the length of "proof": with its quotes and colon. The text "proof":{...} becomes
  // "proof":null,"ignored":{...}, which stays valid JSON without having to find where the object
  // ends.
  no_proof = no_proof.substr(0, at) + "\"proof\":null,\"ignored\":" + no_proof.substr(at + 8);

  const std::string bad = "  ✗ did.json.vrfy does not sign did.json: ";
  // The key of another signer fails just as garbage does, at the manifest. The foreign DID is
  // refused although the right key signed it, and a null proof is read as one with an empty
  // verificationMethod, hence the '' in its message.
  const struct {
    std::string name, sidecar, line;
  } kCases[] = {
      {"signed by the document's key", good, "  ✓ did.json.vrfy signs did.json as it is now\n"},
      {"garbage proofs", vrfy::Marshal(garbage),
       bad + "manifest integrity verification failed — .vrfy may have been tampered with\n"},
      {"another key", vrfy::Marshal(signed_by(acme.profile.did, *other_key)),
       bad + "manifest integrity verification failed — .vrfy may have been tampered with\n"},
      {"another DID", vrfy::Marshal(signed_by("did:web:mallory.example", *key)),
       bad + "DID mismatch: DID document id '" + acme.profile.did +
           "' does not belong to signing DID 'did:web:mallory.example'\n"},
      {"a null proof", no_proof,
       bad + "DID mismatch: proof.verificationMethod '' does not belong to signing DID '" + acme.profile.did +
           "'\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the sidecar of the one before, while did.json and the rest of the home
    // stay as they were.
    home_.Write("did.json.vrfy", c.sidecar);
    auto run = Check();
    EXPECT_THAT(run.stdout_text, HasSubstr(c.line));
    // A good sidecar does not bring the exit status to 0 here, because the department's
    // encryption.pub is still an error in this home.
    if (c.name != "signed by the document's key") {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_THAT(run.stdout_text, Not(HasSubstr("✓ did.json.vrfy")));
    }
  }
}

// A did.json.vrfy that another key of did.json made verifies, but vouches for none of the document's other
// keys: the check says which key made it and that #active must.
TEST_F(CheckProgramTest, ADocumentsSidecarByAnotherKeyThanActiveIsAWarning) {
  Managed();
  const test::ProfileKeys& acme = keys_[0];
  auto hr = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(hr.has_value());
  // A department's key that the home holds (a folder of its keys): a sidecar it makes signs the document
  // with the home's keys, but it is not the key DNS names.
  std::filesystem::create_directories(home_.Path() / "keys" / "hr");
  ASSERT_TRUE(pemio::SaveEd25519PublicKey(hr->PublicKey(), home_.Path() / "keys" / "hr" / "signing.pub"));
  std::vector<testutil::KeyEntry> entries = testutil::EntriesOf(acme);
  // The key is listed in did.json as well as held in the home, so the sidecar verifies and the key
  // is not reported as foreign.
  entries.push_back({"hr", "Ed25519VerificationKey2020", multibase::EncodeKey(multibase::Kind::kEd25519, hr->PublicKey().bytes)});
  const std::string document = testutil::Document(acme.profile.did, entries);
  home_.Write("did.json", document);
  // The hash is taken from the same string that was written to did.json, so the sidecar fits the
  // new document and not the one Managed wrote.
  auto hash = crypto::Sha256(document);
  ASSERT_TRUE(hash.has_value());
  auto sidecar = vrfy::Create({.did = acme.profile.did,
                               .key_id = "hr",
                               .private_key = *hr,
                               .document_hash = crypto::HexLower(*hash),
                               .file_size = static_cast<std::int64_t>(document.size()),
                               .timestamp = "2026-03-01T10:00:00.000000Z"});
  ASSERT_TRUE(sidecar.has_value());
  home_.Write("did.json.vrfy", vrfy::Marshal(*sidecar));
  const auto run = Check();
  // Both lines are matched as one text, so the warning has to follow directly after the ✓ line:
  // the sidecar is accepted and then qualified.
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  ✓ did.json.vrfy signs did.json as it is now\n  ⚠ did.json.vrfy is signed with #hr, not "
                        "#active, the key DNS names: verifiers vouch for the other keys of did.json only through a "
                        "sidecar signed with #active — sign it again with the organisation's key\n"));
}

// Covers all 13 requests of a run: 3 to nginx, 2 to the enrolment service, and 2, 3 and 3 to the
// registries. A request made twice, left out or sent in another order fails here.
TEST_F(CheckProgramTest, RequestsAreMadeOnceEachInOrderWithTheirHeaders) {
  Managed();
  const auto run = Check();
  ASSERT_EQ(run.exit_status, 1);
  // The published documents: each distinct DID once, then the organisation's live document for freshness.
  const std::string agent = R"x("Quorvane-ConfigCheck/1.0 (c++)" "application/json")x";
  // Each line holds the request, the status and two quoted headers, the user agent and the
  // accepted type. The 404 in the middle is what leads to the staged copy asked for below.
  EXPECT_THAT(nginx_->AccessLines(3), ElementsAre("GET /.well-known/did.json 200 " + agent,
                                               "GET /public/sales/did.json 404 " + agent,
                                               "GET /.well-known/did.json 200 " + agent))
      << "nginx's error log:\n" << nginx_->ErrorLog() << "\nthe check's report:\n" << run.stdout_text;
  // The enrolment service: the staged copy of the department, then the profile list, with the org's token.
  const std::vector<test::EnrolRequest> enrol = enrol_->Requests();
  // Stops the test before the indexing below if a request is missing.
  ASSERT_EQ(enrol.size(), 2u);
  EXPECT_EQ(enrol[0].route, test::EnrolRoute::kPullDocument);
  EXPECT_EQ(enrol[0].path, "/api/business/b-1/public/sales/did.json");
  EXPECT_EQ(enrol[1].route, test::EnrolRoute::kProfiles);
  EXPECT_EQ(enrol[1].path, "/api/business/b-1/profiles");
  for (const auto& r : enrol) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(testutil::kOrgToken));
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  // The registries: the public one asked once without a token, the private one again only with its token,
  // the legacy one read as a document; the disabled one is never asked (it has no double at all).
  auto asked = [](const test::TrustRegistryDouble& r) {
    std::vector<std::string> out;
    for (const auto& q : r.Requests()) {
      // The header is added to the text only when it was sent, so an entry without it proves that
      // no token went out.
      out.push_back(q.method + " " + q.path + (q.Has("Authorization") ? " " + q.Header("Authorization") : ""));
    }
    return out;
  };
  // Managed configures the token "spare" for this registry, yet the query goes out without it.
  EXPECT_THAT(asked(*registries_[0]), ElementsAre("GET /.well-known/did.json", "POST /authorization"));
  // The first query is made without the token, and the token follows only in a second one after
  // the registry has refused.
  EXPECT_THAT(asked(*registries_[1]), ElementsAre("GET /.well-known/did.json", "POST /authorization",
                                                  "POST /authorization Bearer registry-secret"));
  // The failed query is followed by one plain read of "/", where the double serves its old list.
  EXPECT_THAT(asked(*registries_[2]), ElementsAre("GET /.well-known/did.json", "POST /authorization", "GET /"));
}

TEST_F(CheckProgramTest, NothingIsWrittenButTheRegistryCache) {
  Managed();
  // Tree holds contents as well as paths, so a file rewritten with other bytes is noticed too, not
  // just a new or deleted one.
  const auto before = Tree();
  ASSERT_EQ(Check().exit_status, 1);
  auto after = Tree();
  std::vector<std::string> cached;
  for (auto it = after.begin(); it != after.end();) {
    if (it->first.starts_with("cache/trustregistry/")) {
      cached.push_back(it->first);
      // erase gives the next entry; stepping on from the erased one would use an iterator that is
      // no longer valid.
      it = after.erase(it);
    } else {
      ++it;
    }
  }
  // With the cache entries taken out, the two trees have to be equal in every path and every byte.
  EXPECT_EQ(after, before);
  EXPECT_EQ(cached.size(), 3u);  // the answers of the three registries asked
}

// Removes the one error from the managed home and leaves its warnings, to show that warnings alone
// do not make the program fail.
TEST_F(CheckProgramTest, OnlyWarningsPassWithWarningsAndExitZero) {
  Managed();
  // The department's public key file made again from its own private key.
  auto key = pemio::LoadX25519PrivateKey(keys_[1].dir / "encryption.pem");
  ASSERT_TRUE(key.has_value());
  // Undoes the swap that Managed made, with the public key derived from the department's own
  // private key.
  ASSERT_TRUE(pemio::SaveX25519PublicKey(key->PublicKey(), keys_[1].dir / "encryption.pub").has_value());
  auto run = Check();
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✓ X25519 encryption: .pub matches private key\n"));
  // One line has turned from ✗ to ✓, so 54, 9, 1 becomes 55, 9, 0, and the verdict is PASS (with
  // warnings).
  EXPECT_THAT(run.stdout_text, ::testing::EndsWith(Summary(55, 9, 0)));
}

// A published did.json that also holds keys this home never made (an extra method, an open key-history
// entry), as a taken-over web host serves it, is an error naming each, though the home's own keys still match.
TEST_F(CheckProgramTest, KeysOfThePublishedDocumentThatTheHomeDoesNotHoldAreNamed) {
  Managed();
  const test::ProfileKeys& acme = keys_[0];
  auto foreign = crypto::Ed25519PrivateKey::Generate();
  auto retired = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(foreign.has_value() && retired.has_value());
  const std::string k2 = multibase::EncodeKey(multibase::Kind::kEd25519, foreign->PublicKey().bytes);
  const std::string k3 = multibase::EncodeKey(multibase::Kind::kEd25519, retired->PublicKey().bytes);
  // Starts from the home's real keys, so their own comparisons still succeed and the foreign keys
  // are the only new errors.
  std::vector<testutil::KeyEntry> published = testutil::EntriesOf(acme);
  published.push_back({"k2", "Ed25519VerificationKey2020", k2});
  // The foreign k2 goes among the current keys and k3 into the key history, since the check has to
  // look in both places. The entry 2024-key is in the home's local did.json too, so it counts as
  // known.
  nginx_->PublishDid("", testutil::Document(acme.profile.did, published,
                                  {{"k3", "Ed25519VerificationKey2020", k3, "2030-01-01T00:00:00Z"},
                                   {"2024-key", "Ed25519VerificationKey2020", "z6Mkold", "2024-02-01T09:00:00Z"}}));

  auto run = Check();
  EXPECT_EQ(run.exit_status, 1);
  const std::string changed = " is a key this home does not hold — the published did.json was changed elsewhere; "
                              "verifiers believe whoever holds it\n";
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✓ Key match: #active local == remote\n"));
  // The message gives the key's multibase text as well as its id, because an id alone does not
  // tell which key was put there.
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✗ Published: #k2 (" + k2 + ")" + changed));
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✗ Published: #k3 (" + k3 + ")" + changed));
  // The home's own retired key, and the department's document, are the home's.
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("#2024-key (")));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("#sales (")));
}

// Separates a list that could not be had from one with nothing to report. Any refusal skips the
// check with a warning, even when its body holds a list, while a 200 without usable profiles
// counts as no server profiles.
TEST_F(CheckProgramTest, ARefusedOrBrokenProfileListSkipsTheRemoteOrphanCheck) {
  Managed();
  // The last case holds an escape character in a profile name. It must come out as a space, as in
  // "evil [2J", both in the warning and in the suggested command, so that a name from the server
  // cannot control the terminal.
  const struct {
    std::string name;
    test::EnrolAnswer answer;
    std::string want;
  } kCases[] = {
      {"401 with a JSON body", test::EnrolAnswer::Reason(401, "invalid_token"),
       "  ⚠ Cannot fetch server profile list — remote orphan check skipped\n"},
      {"403", test::EnrolAnswer::Reason(403, "forbidden"),
       "  ⚠ Cannot fetch server profile list — remote orphan check skipped\n"},
      {"500 with a list in its body", test::EnrolAnswer::Json(500, R"({"profiles":[{"name":"x"}]})"),
       "  ⚠ Cannot fetch server profile list — remote orphan check skipped\n"},
      {"200 that is not JSON", test::EnrolAnswer::NotJson(), "  ✓ No server profiles to check\n"},
      {"200 with an empty list", test::EnrolAnswer::Json(200, R"({"profiles":[]})"),
       "  ✓ No server profiles to check\n"},
      {"200 naming only local profiles", test::EnrolAnswer::Json(200, R"({"profiles":[{"name":"sales","did":"x"}]})"),
       "  ✓ No remote orphan profiles (1 server profile(s), all in local config)\n"},
      {"a name that would steer the terminal",
       test::EnrolAnswer::Json(200, R"({"profiles":[{"name":"evil\u001b[2J"}]})"),
       "  ⚠ Remote orphan: public/evil [2J/did.json exists on server but not in local config\n"
       "    Remove with: quorvane-setup --remove evil [2J\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the profile list is scripted; the department's staged copy is another route and still
    // answers as before.
    enrol_->Script(test::EnrolRoute::kProfiles, c.answer);
    auto run = Check();
    const std::string section = "── Remote Orphan Profiles: acme ──────────────────\n";
    const std::size_t at = run.stdout_text.find(section);
    ASSERT_NE(at, std::string::npos) << run.stdout_text;
    // This is the newline of the blank line before the summary, so the cut text keeps the newline
    // of its own last line.
    const std::size_t end = run.stdout_text.find("\n── Summary");
    // The whole section is compared, so an extra line in it fails the case as well.
    EXPECT_EQ(run.stdout_text.substr(at + section.size(), end - at - section.size()), c.want);
  }
}

TEST_F(CheckProgramTest, ARegistryThatAnsweredBeforeAndNowFailsIsNotResponding) {
  Managed();
  // The first run also fills the registry cache, so the second run has an earlier good answer at
  // hand when the registry fails.
  auto first = Check();
  ASSERT_THAT(first.stdout_text, HasSubstr("  ✓ Open Registry: TRQP v2.0 responding (public)\n"));
  // The fault hits the TRQP query but not the DID document, which is why the next report still
  // shows the document as resolving.
  registries_[0]->SetFault({.kind = test::TrqpFault::kStatus, .status = 500});
  auto run = Check();
  // The text runs on into the Closed Registry line, which proves that nothing else is printed for
  // the failing registry, such as the remark about its needless token.
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✓ Open Registry: DID document resolves (" + registries_[0]->Url() +
                                         ")\n  ✗ Open Registry: no queryable trust registry at " +
                                         registries_[0]->Url() + "\n  ✓ Closed Registry"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Open Registry: TRQP v2.0 responding")));
  EXPECT_EQ(run.exit_status, 1);
}

// What a domain may serve in place of a DID document, each for a profile of its own.
TEST_F(CheckProgramTest, PublishedDocumentsThatAreNone) {
  nginx_.reset();
  // The empty `types` block switches off nginx's mapping from file extension to type for this one
  // path, so default_type applies and did.json is served as HTML, as a parked domain would do.
  auto started = test::NginxServer::Start(
      {.locations = "location = /parked/did.json { types { } default_type text/html; }\n"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  nginx_ = std::move(*started);
  std::vector<const test::ProfileKeys*> all;
  // `all` keeps pointers into keys_, so the vector must not reallocate. Six profiles are added,
  // which fits in 8; a test with more than eight needs a larger number here.
  keys_.reserve(8);
  for (const char* name : {"parked", "garbled", "anonymous", "absent", "twin"}) {
    // The twin gets the garbled profile's DID but keys of its own, so two profiles lead to the
    // same URL.
    const std::string did = std::string(name) == "twin" ? nginx_->Did("garbled") : nginx_->Did(name);
    all.push_back(&keys_.emplace_back(testutil::MakeKeys(home_.Path(), {.name = name, .did = did, .key_id = name})));
  }
  // A did:key identifier names no web address, so it has to be reported as invalid rather than
  // fetched.
  keys_.push_back(testutil::MakeKeys(home_.Path(), {.name = "other", .did = "did:key:z6MkSomething", .key_id = "k"}));
  all.push_back(&keys_.back());
  // Three documents are published; nothing is put up for "absent", which therefore answers 404.
  nginx_->Publish("/parked/did.json", "<html>For sale</html>");
  nginx_->Publish("/garbled/did.json", "{not json");
  nginx_->Publish("/anonymous/did.json", R"({"name":"no id here"})");
  test::SaveConfig(testutil::Configured(all, "parked"), home_.Path());
  auto run = Check();
  const std::string web = nginx_->Origin();
  // The lines come in the order of the profile names, absent, anonymous, garbled, other, parked,
  // and not in the order in which the profiles were made. The twin adds no line. The match runs on
  // to the next heading, so nothing further can hide in the section.
  EXPECT_THAT(run.stdout_text,
              HasSubstr("── Remote DID Documents ──────────────────────────\n"
                        "  ⚠ Could not fetch " + web + "/absent/did.json: HTTP 404\n"
                        "  ⚠ Could not fetch " + web + "/anonymous/did.json: HTTP 200 but the JSON has no DID id\n"
                        "  ⚠ Could not fetch " + web + "/garbled/did.json: HTTP 200 but not JSON (application/json)\n"
                        "  ✗ Invalid DID: did:key:z6MkSomething\n"
                        "  ⚠ Could not fetch " + web + "/parked/did.json: HTTP 200 but an HTML page, not a DID "
                        "document (parked domain or a catch-all page?)\n"
                        "\n── Profile: absent (org) ─"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  ⚠ Remote DID document unavailable — skipping remote checks\n"));
  // The twin shares the garbled DID: asked once.
  int garbled = 0;
  // Four is the number of distinct did:web DIDs: parked, garbled, anonymous and absent.
  for (const std::string& line : nginx_->AccessLines(4)) {
    garbled += line.starts_with("GET /garbled/did.json ") ? 1 : 0;
  }
  EXPECT_EQ(garbled, 1);
}

// A missing home ends the run early, but the environment has been checked by then, hence one pass
// and one error in the summary. The output is compared in full to show that no later section
// starts.
TEST_F(CheckProgramTest, NoHomeDirectory) {
  std::filesystem::remove_all(home_.Path());
  auto run = Check();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "Quorvane v1.4.0 — Configuration Check\n"
                             "  ✓ Environment: prod (default) — API host enrol.quorvane.net\n"
                             "  ✗ Quorvane directory not found: " + home_.Path().native() + "\n" +
                                 Summary(1, 0, 1));
  EXPECT_EQ(run.stderr_text, "");
}

TEST_F(CheckProgramTest, AConfigurationThatDoesNotLoad) {
  // The JSON breaks off after a key, so parsing fails before any setting can be read.
  home_.Write("config.json", "{\"version\": ");
  auto run = Check();
  EXPECT_EQ(run.exit_status, 1);
  // The parser's own words are left open as [^\n]+ while the rest is fixed. regex_match has to
  // cover the entire output, so the summary must follow directly after the error.
  const std::regex want(
      "Quorvane v1\\.4\\.0 — Configuration Check\n"
      "  ✓ Environment: prod \\(default\\) — API host enrol\\.quorvane\\.net\n"
      "  ✗ Cannot load config\\.json: invalid config\\.json: [^\n]+\n\n── Summary [^\n]+\n"
      "  1 passed, 0 warning\\(s\\), 1 error\\(s\\)\n  Result: FAIL\n");
  EXPECT_TRUE(std::regex_match(run.stdout_text, want)) << run.stdout_text;
}

TEST_F(CheckProgramTest, AnEnvironmentThatDoesNotResolveIsTheFirstFailure) {
  home_.Write("config.json", R"({"version":"3.5","environment":"dev","profiles":{}})");
  // The installation says dev and the variable says prod. The extra setting follows the bare
  // QUORVANE_ENV in the list that Env builds, so it takes effect.
  auto run = Check({}, {"QUORVANE_ENV=prod"});
  // The error stands where the "✓ Environment" line is in other reports, directly under the title.
  EXPECT_THAT(run.stdout_text, ::testing::StartsWith("Quorvane v1.4.0 — Configuration Check\n"
                                                     "  ✗ config.json was created for dev, but QUORVANE_ENV=prod.\n"
                                                     "  Unset QUORVANE_ENV, or move this installation deliberately "
                                                     "with: quorvane-setup --env prod\n"));
  EXPECT_EQ(run.exit_status, 1);
}

// The home has an identity with a token but no profiles, so even the sections that an identity
// alone could feed, such as the remote orphan check, must stay out.
TEST_F(CheckProgramTest, WithoutProfilesOnlyTheFirstSectionsRun) {
  home_.Write("config.json",
              R"({"version":"3.5","displayName":"Empty","activeProfile":"","profiles":{},
                  "identities":{"acme":{"kind":"business","did":"did:web:acme.test","orgDid":"did:web:acme.test",
                  "customerId":"b-1","apiToken":"qvp_x"}}})");
  auto run = Check();
  std::vector<std::string> sections;
  std::istringstream lines(run.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("── ")) {
      // Cuts the rule that follows the name: a heading such as "── Identities ─────" becomes "──
      // Identities". The search starts past the leading rule, which takes six bytes in UTF-8.
      sections.push_back(line.substr(0, line.find(" ─", 4)));
    }
  }
  // The list has to match exactly, so a section that should have been skipped fails the test even
  // if it prints no error.
  EXPECT_THAT(sections, ElementsAre("── config.json", "── Identities", "── Trust Registries", "── Summary"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✗ Missing or empty 'profiles' dictionary\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  ℹ No trust registries configured (optional)\n"));
  EXPECT_EQ(run.exit_status, 1);
}

// A null entry still counts as defined and can be the active profile; its faults are reported
// field by field. The odd spacing in the expected lines, as in "nobody:  — ", comes from the empty
// kind and DID.
TEST_F(CheckProgramTest, EntriesWrittenNullAreRecordsWithEveryFieldEmpty) {
  home_.Write("config.json",
              R"({"version":"3.5","displayName":"Nulls","activeProfile":"ghost","profiles":{"ghost":null},
                  "identities":{"nobody":null}})");
  auto run = Check();
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✓ Profiles: 1 defined (ghost)\n  ✓ Active profile: ghost → exists\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✓ nobody:  — \n  ✗   kind \"\" is not professional or business\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("── Profile: ghost () ─"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  ℹ Type: Unknown ()\n  ✗ Missing required fields (did, keyId, privateKeyPath)\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✗ Profile 'ghost' names no identity — it cannot publish; re-run its setup\n"));
  EXPECT_EQ(run.exit_status, 1);
}

TEST_F(CheckProgramTest, VersionFlagsAndArguments) {
  // The first element is spelled out as a vector so that the type of the list can be deduced; the
  // others convert to it. Together they cover one and two dashes, and the version flag before and
  // after -tui.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-version"}, {"-tui", "-version"}, {"--version", "-tui=false"}}) {
    auto run = Check(args);
    EXPECT_EQ(run.exit_status, 0);
    // The version is the whole output: no check runs, and -tui does not open the interface even
    // though it is given.
    EXPECT_EQ(run.stdout_text, "quorvane-check v1.4.0\n");
    EXPECT_EQ(run.stderr_text, "");
  }
  auto help = Check({"-h"});
  // Asking for help is a success although the text goes to standard error; an unknown flag, below,
  // ends with 2, which sets it apart from the 1 of a failed check.
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.stderr_text, HasSubstr("interactive terminal UI"));
  auto bad = Check({"-verbose"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_THAT(bad.stderr_text, HasSubstr("flag provided but not defined: -verbose"));
  // The interface without a console draws nothing, says why in one line, and fails.
  auto no_console = Check({"-tui"});
  EXPECT_EQ(no_console.exit_status, 1);
  EXPECT_EQ(no_console.stdout_text, "");
  EXPECT_EQ(no_console.stderr_text,
            "TUI error: neither standard input nor standard output is a terminal; the full-screen interface needs "
            "one (without -tui the checks print a plain report)\n");
  // Flags are not moved ahead of other words: parsing stops at the first one, and the rest is ignored.
  auto late = Check({"extra", "-version"});
  // "extra" ends the flags, so -version is not acted on and the ordinary report appears.
  EXPECT_THAT(late.stdout_text, HasSubstr("Configuration Check"));
}

// Started with no argument (a double-click) it waits for a key after the summary; with any argument it
// does not.
TEST_F(CheckProgramTest, WaitsForAKeyOnlyWhenStartedWithoutArguments) {
  // Without a home the report is short and ends with one error, which gives the status 1 expected
  // twice below.
  std::filesystem::remove_all(home_.Path());
  auto bare = test::PtyProcess::Start(test::ProgramPath("quorvane-check"), {}, Env());
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  // The key is typed only after the prompt has appeared, so the test does not depend on how fast
  // the checks run.
  ASSERT_TRUE((*bare)->WaitForOutput("Press q to quit...")) << (*bare)->Output();
  EXPECT_TRUE((*bare)->Running());
  (*bare)->Type("x");
  EXPECT_TRUE((*bare)->Running());
  (*bare)->Type("q");
  // Leaving with q keeps the status of the report, so a failed check is still 1 after the wait.
  EXPECT_EQ((*bare)->Wait(), 1);
  EXPECT_THAT((*bare)->Output(), HasSubstr("Result: FAIL"));

  // The word "extra" changes nothing in the checks, but it counts as an argument, and this is
  // enough to end the program without a prompt on the same kind of terminal.
  auto with_argument = test::PtyProcess::Start(test::ProgramPath("quorvane-check"), {"extra"}, Env());
  ASSERT_TRUE(with_argument.has_value());
  EXPECT_EQ((*with_argument)->Wait(), 1);
  EXPECT_THAT((*with_argument)->Output(), Not(HasSubstr("Press q")));
}

// Typed at a console but read by a pipe or a file, the report is printed and the program ends: the prompt
// would go where nobody sees it, and the shell would wait for ever.
TEST_F(CheckProgramTest, OutputIntoAPipeOrAFileDoesNotWaitForAKey) {
  std::filesystem::remove_all(home_.Path());
  // The path is put in single quotes so that the shell takes it as one word even if it contains
  // blanks.
  const std::string line = "'" + test::ProgramPath("quorvane-check").native() + "' | head -n 3";
  auto piped = test::PtyProcess::Start("/bin/sh", {"-c", line}, Env());
  ASSERT_TRUE(piped.has_value()) << piped.error().Text();
  // The shell returns the status of the last command of the pipe, so this 0 is that of head and
  // not of the check, which fails without a home.
  EXPECT_EQ((*piped)->Wait(), 0) << (*piped)->Output();
  EXPECT_THAT((*piped)->Output(), HasSubstr("Configuration Check"));
  EXPECT_THAT((*piped)->Output(), Not(HasSubstr("Press q")));

  const test::TempDir out;
  // Input stays on the terminal and only the output goes to the file, so a program that looked at
  // its input alone would wait here.
  auto to_file = test::PtyProcess::Start(test::ProgramPath("quorvane-check"), {}, Env(),
                                         {.stdout_file = out.Path() / "report.txt"});
  ASSERT_TRUE(to_file.has_value()) << to_file.error().Text();
  // No pipe is involved this time, so the status is the program's own: 1 for the missing home.
  EXPECT_EQ((*to_file)->Wait(), 1) << (*to_file)->Output();
  const std::string written = out.Read("report.txt");
  EXPECT_THAT(written, HasSubstr("Result: FAIL"));
  // The prompt must be neither in the file nor on the terminal, so both texts are searched.
  EXPECT_THAT(written + (*to_file)->Output(), Not(HasSubstr("Press q")));
  // An escape byte would mean that colours or cursor commands meant for a terminal had been
  // written into the report file.
  EXPECT_EQ(written.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quorvane::check
