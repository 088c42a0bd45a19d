// quorvane-check run as a user runs it: the built binary in a temporary home, nginx, the trust registry
// doubles and the enrolment-service double on loopback, its output and exit status.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-check/check_machine.h"
#include "internal/pemio/keyfile.h"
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

std::string Replace(std::string s, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

class CheckProgramTest : public testutil::CheckMachine {
 protected:
  // Expected fills the placeholders of a report with this machine's addresses and paths.
  std::string Expected(std::string text) const {
    return Replace(std::move(text), {{"{did}", nginx_->Did()},
                                     {"{web}", nginx_->Origin()},
                                     {"{keys}", (home_.Path() / "keys").native()},
                                     {"{open}", registries_.at(0)->Url()},
                                     {"{closed}", registries_.at(1)->Url()},
                                     {"{old}", registries_.at(2)->Url()},
                                     {"{enrol}", enrol_ ? enrol_->Url() : ""}});
  }
  static std::string Summary(int passed, int warnings, int errors) {
    const std::string verdict = errors > 0 ? "FAIL" : warnings > 0 ? "PASS (with warnings)" : "PASS";
    return text::Sprintf("\n── Summary ───────────────────────────────────────\n  %d passed, %d warning(s), %d error(s)\n"
                         "  Result: %s\n",
                         passed, warnings, errors, verdict);
  }
};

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

TEST_F(CheckProgramTest, AManagedHomeReportsEverySectionAndFailsOnAMismatchedKeyFile) {
  Managed();
  auto run = Check();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "");
  const std::string member = "\n── Member Sync: member ───────────────────────────\n";
  EXPECT_EQ(run.stdout_text, Expected(Replace(std::string(kManagedReport), {{"{member}", member}})) +
                                 Summary(51, 8, 1));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("org-token-secret")));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("backup")));  // keys/backup is never an orphan
}

TEST_F(CheckProgramTest, RequestsAreMadeOnceEachInOrderWithTheirHeaders) {
  Managed();
  ASSERT_EQ(Check().exit_status, 1);
  // The published documents: each distinct DID once, then the organisation's live document for freshness.
  const std::string agent = R"x("Quorvane-ConfigCheck/1.0 (c++)" "application/json")x";
  EXPECT_THAT(nginx_->AccessLog(), ElementsAre("GET /.well-known/did.json 200 " + agent,
                                               "GET /public/sales/did.json 404 " + agent,
                                               "GET /.well-known/did.json 200 " + agent));
  // The enrolment service: the staged copy of the department, then the profile list, with the org's token.
  const std::vector<test::EnrolRequest> enrol = enrol_->Requests();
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
      out.push_back(q.method + " " + q.path + (q.Has("Authorization") ? " " + q.Header("Authorization") : ""));
    }
    return out;
  };
  EXPECT_THAT(asked(*registries_[0]), ElementsAre("GET /.well-known/did.json", "POST /authorization"));
  EXPECT_THAT(asked(*registries_[1]), ElementsAre("GET /.well-known/did.json", "POST /authorization",
                                                  "POST /authorization Bearer registry-secret"));
  EXPECT_THAT(asked(*registries_[2]), ElementsAre("GET /.well-known/did.json", "POST /authorization", "GET /"));
}

TEST_F(CheckProgramTest, NothingIsWrittenButTheRegistryCache) {
  Managed();
  const auto before = Tree();
  ASSERT_EQ(Check().exit_status, 1);
  auto after = Tree();
  std::vector<std::string> cached;
  for (auto it = after.begin(); it != after.end();) {
    if (it->first.starts_with("cache/trustregistry/")) {
      cached.push_back(it->first);
      it = after.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(cached.size(), 3u);  // the answers of the three registries asked
}

TEST_F(CheckProgramTest, OnlyWarningsPassWithWarningsAndExitZero) {
  Managed();
  // The department's public key file made again from its own private key.
  auto key = pemio::LoadX25519PrivateKey(keys_[1].dir / "encryption.pem");
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(pemio::SaveX25519PublicKey(key->PublicKey(), keys_[1].dir / "encryption.pub").has_value());
  auto run = Check();
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  ✓ X25519 encryption: .pub matches private key\n"));
  EXPECT_THAT(run.stdout_text, ::testing::EndsWith(Summary(52, 8, 0)));
}

}  // namespace
}  // namespace quorvane::check
