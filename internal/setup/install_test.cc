#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <sstream>

#include "internal/config/config.h"
#include "internal/config/environment.h"
#include "internal/crypto/canonical.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/verify.h"
#include "internal/didcore/keys.h"
#include "internal/dns/key_text.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/install.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/time.h"
#include "test/enrolment_double.h"
#include "test/knot_harness.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kOrgDID = "did:web:example.test";

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// ExpectSidecarVerifies checks did.json.vrfy as a verifier would: the file's hash and size, and both proofs
// under the signing key the document publishes as `key_id`.
void ExpectSidecarVerifies(const fs::path& document, std::string_view key_id) {
  auto sidecar = vrfy::Parse(fs::path(document.native() + ".vrfy"));
  ASSERT_TRUE(sidecar.has_value()) << sidecar.error().Text();
  EXPECT_EQ(sidecar->version, "2.0");
  EXPECT_FALSE(sidecar->pq_manifest_proof.has_value());
  EXPECT_EQ(sidecar->payload.file_name, "did.json");
  EXPECT_EQ(sidecar->payload.mime_type, "application/json");
  EXPECT_EQ(sidecar->payload.file_size, static_cast<std::int64_t>(fs::file_size(document)));
  EXPECT_EQ(sidecar->payload.document_hash, *crypto::HashFile(document));
  EXPECT_THAT(sidecar->payload.timestamp, ::testing::MatchesRegex(R"(.*T.*\.[0-9]{6}Z)"));
  auto doc = didcore::ParseDIDDocument(Slurp(document));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const std::string ref = std::string(sidecar->did) + "#" + std::string(key_id);
  EXPECT_EQ(sidecar->proof.verification_method, ref);
  std::string key_text;
  for (const auto& m : didcore::Items(doc->verification_method)) {
    if (m.id == ref) {
      key_text = m.public_key_multibase;
    }
  }
  auto key = multibase::DecodeKey(multibase::Kind::kEd25519, key_text);
  ASSERT_TRUE(key.has_value()) << ref;
  auto payload = crypto::CanonicalizeJSON(sidecar->payload);
  auto manifest = crypto::CanonicalizeJSON(vrfy::ManifestOf(*sidecar));
  ASSERT_TRUE(payload && manifest);
  EXPECT_TRUE(crypto::VerifyEd25519(*payload, sidecar->proof.proof_value, *key));
  EXPECT_TRUE(crypto::VerifyEd25519(*manifest, sidecar->manifest_proof.proof_value, *key));
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = test::KnotServer::Start({{"example.test", {"www IN A 127.0.0.1"}, true},
                                            {"plain.test", {"www IN A 127.0.0.1"}, false}});
    ASSERT_TRUE(started.has_value()) << started.error();
    knot_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(knot_, nullptr);
    auto started = test::EnrolmentDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    service_ = std::move(*started);
    env_.emplace_back("QUORVANE_HOME", home_.Path().c_str());
    env_.emplace_back("HOME", home_.UserHome().c_str());
    env_.emplace_back("QUORVANE_ENV", nullptr);
    env_.emplace_back("QUORVANE_API_URL", service_->Url().c_str());
    env_.emplace_back("SSL_CERT_FILE", service_->CaFile().c_str());
  }

  setup::Setup NewInstall(UserInfo info) {
    setup::Setup s = NewSetup(home_.Path());
    s.info = std::move(info);
    log_.str("");
    s.log = &log_;
    s.anchor.system_resolver = knot_->Address();
    s.anchor.public_resolvers = {knot_->Address()};
    s.anchor.timeout = 2s;
    // A fresh second for every backup, so that back-to-back installations never share an archive name.
    s.backup.now = [this] { return std::chrono::system_clock::from_time_t(1773483300 + backups_++); };
    return s;
  }

  static UserInfo Organisation(bool dnssec) {
    return {.domain = "example.test", .display_name = "Ada Admin", .email = "ada@example.test",
            .did = std::string(kOrgDID), .has_dnssec = dnssec, .key_type = "org", .profile_id = "active",
            .is_new_did = true};
  }

  void InstallOrganisation() {
    setup::Setup s = NewInstall(Organisation(false));
    auto done = s.Install();
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }

  didcore::DIDDocument OrgDocument() const {
    auto doc = didcore::ParseDIDDocument(Slurp(Home() / "did.json"));
    EXPECT_TRUE(doc.has_value());
    return doc.value_or(didcore::DIDDocument{});
  }

  std::vector<fs::path> Archives() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Home() / "keys" / "backup")) {
      out.push_back(e.path());
    }
    return out;
  }

  const fs::path& Home() const { return home_.Path(); }

  static inline test::KnotServer* knot_ = nullptr;
  test::TempHome home_;
  std::unique_ptr<test::EnrolmentDouble> service_;
  std::list<test::ScopedEnv> env_;
  std::ostringstream log_;
  int backups_ = 0;
};

TEST_F(InstallTest, FreshOrganisationWithDNSSEC) {
  setup::Setup s = NewInstall(Organisation(true));
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();

  // The steps, in order, as the log tells them.
  auto ds = knot_->DS("example.test");
  ASSERT_TRUE(ds.has_value()) << ds.error();
  const fs::path td = Home();
  std::vector<std::string> lines = Lines(log_.str());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("  Backup created: " + (td / "keys/backup/quorvane_profile_backup_").native()));
  lines.pop_back();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  Generating Ed25519 signing key...",
                       "  Ed25519 signing key generated",
                       "  Generating X25519 encryption key...",
                       "  X25519 encryption key generated",
                       "  Generating ML-DSA-44 PQSafe signing key...",
                       "  ML-DSA-44 PQSafe signing key generated",
                       "  Building fresh DID document...",
                       "  Fetching DNSSEC anchor...",
                       "  DNSSEC anchor fetched (keyTag: " + std::to_string(ds->front().key_tag) + ")",
                       "  DID document saved: " + (td / "did.json").native(),
                       "  did.json.vrfy signed",
                       "  Configuration saved: " + (td / "config.json").native(),
                       "  emailMap: ada@example.test -> active",
                       "  DNS records saved: " + (td / "dns_records.txt").native(),
                       "  Creating key backup archive...",
                   }));

  // Six key files with their modes.
  const fs::path k = td / "keys" / "active";
  EXPECT_EQ(ModeOf(td / "keys"), 0700u);
  EXPECT_EQ(ModeOf(td / "keys" / "backup"), 0700u);
  EXPECT_EQ(ModeOf(k), 0700u);
  for (std::string_view name : {"signing.pem", "encryption.pem", "signing_pq.pem"}) {
    EXPECT_EQ(ModeOf(k / name), 0600u) << name;
  }
  for (std::string_view name : {"signing.pub", "encryption.pub", "signing_pq.pub"}) {
    EXPECT_EQ(ModeOf(k / name), 0644u) << name;
  }
  EXPECT_EQ(fs::file_size(k / "signing_pq.pem"), 2560u);
  EXPECT_EQ(fs::file_size(k / "signing_pq.pub"), 1312u);

  // did.json: four contexts, three methods, the anchor knot reports.
  const std::string did_text = Slurp(td / "did.json");
  EXPECT_EQ(ModeOf(td / "did.json"), 0644u);
  const didcore::DIDDocument doc = OrgDocument();
  EXPECT_EQ(did_text, didcore::MarshalDIDDocument(doc, true) + "\n");
  EXPECT_EQ(didcore::Items(doc.context).size(), 4u);
  ASSERT_EQ(didcore::Items(doc.verification_method).size(), 3u);
  EXPECT_EQ(doc.verification_method->at(0).id, "did:web:example.test#active");
  EXPECT_EQ(doc.verification_method->at(0).public_key_multibase, s.signing_key_multibase);
  ASSERT_TRUE(doc.dns_sec_anchor.has_value());
  EXPECT_EQ(doc.dns_sec_anchor->key_tag, ds->front().key_tag);
  ExpectSidecarVerifies(td / "did.json", "active");

  // config.json.
  EXPECT_EQ(ModeOf(td / "config.json"), 0600u);
  auto config = config::Load(td / "config.json");
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->active_profile, "active");
  EXPECT_EQ(config->environment, "prod");
  EXPECT_EQ(config->email_map.at("ada@example.test"), "active");
  const config::Profile& p = config->profiles.at("active");
  EXPECT_EQ(p, (config::Profile{.did = "did:web:example.test", .key_type = "org", .key_id = "active",
                                .private_key_path = (k / "signing.pem").native(), .encrypt_key_id = "active-encrypt",
                                .encrypt_key_path = (k / "encryption.pem").native(), .pq_key_id = "active-pq",
                                .pq_private_key_path = (k / "signing_pq.pem").native()}));

  // dns_records.txt, byte for byte, stamped with the time it names.
  const std::string records = Slurp(td / "dns_records.txt");
  EXPECT_EQ(ModeOf(td / "dns_records.txt"), 0644u);
  auto pub = pemio::LoadEd25519PublicKey(k / "signing.pub");
  ASSERT_TRUE(pub.has_value());
  auto hex = dns::PubKeyDERHex(pub->bytes);
  ASSERT_TRUE(hex.has_value());
  const std::string stamp = Lines(records).at(1).substr(std::string_view("# Generated: ").size());
  auto generated = text::ParseRFC3339(stamp);
  ASSERT_TRUE(generated.has_value()) << stamp;
  EXPECT_EQ(records, BuildDNSRecordsAt("example.test", kOrgDID, *hex, *generated));

  EXPECT_EQ(Archives().size(), 1u);

  std::ostringstream steps;
  s.PrintNextSteps(steps);
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 60; ++i) {
      r += "\u2500";
    }
    return r;
  }();
  EXPECT_EQ(steps.str(), rule + "\n" +
                             "  Profile 'active' created!\n"
                             "  DID:         did:web:example.test\n"
                             "  Profile ID:  active\n"
                             "  Key type:    org\n"
                             "  Domain:      example.test\n"
                             "  Email:       ada@example.test\n"
                             "  Sign documents with:\n"
                             "      quorvane-sign <document>\n"
                             "  Key ID: #active\n" +
                             rule + "\n" +
                             "\n  Next steps:\n"
                             "    1. Deploy these files to your web server:\n" +
                             "         " + (td / "did.json").native() +
                             "       \u2192  https://example.test/.well-known/did.json\n" +
                             "         " + (td / "did.json.vrfy").native() +
                             "  \u2192  https://example.test/.well-known/did.json.vrfy\n" +
                             "    2. Add DNS records from dns_records.txt to your DNS zone\n");
}

TEST_F(InstallTest, WithoutDNSSECNoRecordsNoAnchorOneStep) {
  setup::Setup s = NewInstall(Organisation(false));
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_FALSE(fs::exists(Home() / "dns_records.txt"));
  EXPECT_FALSE(OrgDocument().dns_sec_anchor.has_value());
  EXPECT_THAT(Slurp(Home() / "did.json"), ::testing::Not(HasSubstr("dnsSecAnchor")));
  std::ostringstream steps;
  s.PrintNextSteps(steps);
  EXPECT_THAT(steps.str(),
              ::testing::EndsWith("\n  Next steps:\n"
                                  "    1. Deploy these files to your web server:\n"
                                  "         " + (Home() / "did.json").native() +
                                  "       \u2192  https://example.test/.well-known/did.json\n"
                                  "         " + (Home() / "did.json.vrfy").native() +
                                  "  \u2192  https://example.test/.well-known/did.json.vrfy\n"));
}

TEST_F(InstallTest, ANewInstallationOverExistingKeysKeepsBothItsBackupsWithinOneSecond) {
  ASSERT_NO_FATAL_FAILURE(InstallOrganisation());
  setup::Setup s = NewInstall(Organisation(false));
  s.backup.now = [] { return std::chrono::system_clock::from_time_t(1773490000); };  // one second for both
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_THAT(log_.str(), HasSubstr("  Existing keys archived: "));
  EXPECT_THAT(log_.str(), HasSubstr("  Backup created: "));
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("backup failed")));
  // The first installation's backup, the old keys before they were replaced, and the new keys.
  EXPECT_EQ(Archives().size(), 3u);
}

TEST_F(InstallTest, AnchorThatCannotBeFetchedIsAWarning) {
  UserInfo info = Organisation(true);
  info.domain = "plain.test";  // served, but not signed
  info.did = "did:web:plain.test";
  setup::Setup s = NewInstall(info);
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_THAT(log_.str(), HasSubstr("  Warning: DNSSEC anchor fetch failed: could not fetch DNSSEC anchor for "
                                    "plain.test"));
  EXPECT_FALSE(OrgDocument().dns_sec_anchor.has_value());
  EXPECT_TRUE(fs::exists(Home() / "dns_records.txt"));
}

TEST_F(InstallTest, PersonalProfileIsAddedToTheOrganisationDocument) {
  InstallOrganisation();
  UserInfo nick{.domain = "example.test", .display_name = "Nick", .email = "nick@example.test",
                .did = std::string(kOrgDID), .key_type = "personal", .profile_id = "nick", .is_new_did = false,
                .existing_did_doc = OrgDocument()};
  setup::Setup s = NewInstall(nick);
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();

  const didcore::DIDDocument doc = OrgDocument();
  std::vector<std::string> ids;
  for (const auto& m : didcore::Items(doc.verification_method)) {
    ids.push_back(std::string(didcore::FragmentFromID(m.id)));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"active", "active-pq", "active-encrypt", "nick", "nick-pq",
                                           "nick-encrypt"}));
  EXPECT_TRUE(fs::is_directory(Home() / "public" / "nick"));
  EXPECT_TRUE(fs::is_empty(Home() / "public" / "nick"));
  // The organisation signs its document, with its key that DNS names, whoever added keys to it.
  ExpectSidecarVerifies(Home() / "did.json", "active");
  auto config = config::Load(Home() / "config.json");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->email_map.at("nick@example.test"), "nick");
  EXPECT_EQ(config->active_profile, "active");
  EXPECT_EQ(config->profiles.at("nick").key_id, "nick");
  EXPECT_EQ(config->profiles.at("nick").pq_key_id, "nick-pq");
}

TEST_F(InstallTest, RerunOnTheSameDocumentTouchesNothing) {
  InstallOrganisation();
  UserInfo nick{.domain = "example.test", .email = "nick@example.test", .did = std::string(kOrgDID),
                .key_type = "personal", .profile_id = "nick", .is_new_did = false, .existing_did_doc = OrgDocument()};
  {
    setup::Setup first = NewInstall(nick);
    ASSERT_TRUE(first.Install().has_value());
  }
  const fs::path k = Home() / "keys" / "nick";
  const std::string key_before = Slurp(k / "signing.pem");
  const std::string doc_before = Slurp(Home() / "did.json");
  const std::string config_before = Slurp(Home() / "config.json");
  const std::size_t archives_before = Archives().size();

  nick.existing_did_doc = OrgDocument();  // now holding #nick
  setup::Setup again = NewInstall(nick);
  auto done = again.Install();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(),
            "key ID 'nick' already exists in the DID document.\n"
            "Existing IDs: active, active-pq, active-encrypt, nick, nick-pq, nick-encrypt\n"
            "Please choose a different key ID.\n"
            "Profile 'nick' exists already: give it new keys with quorvane-keytool --rotate nick, or add the new "
            "profile under another name.");
  EXPECT_EQ(Slurp(k / "signing.pem"), key_before);
  EXPECT_EQ(Slurp(Home() / "did.json"), doc_before);
  EXPECT_EQ(Slurp(Home() / "config.json"), config_before);
  EXPECT_EQ(Archives().size(), archives_before);
  EXPECT_EQ(log_.str(), "");
}

TEST_F(InstallTest, MemberDocumentGoesUnderPublicWithoutDNSRecords) {
  UserInfo mia{.domain = "example.test", .display_name = "Mia", .email = "mia@example.test",
               .did = "did:web:example.test:user:mia", .controller = std::string(kOrgDID), .has_dnssec = true,
               .key_type = "member", .profile_id = "mia", .is_new_did = true};
  setup::Setup s = NewInstall(mia);
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  const fs::path doc = Home() / "public" / "mia" / "did.json";
  EXPECT_EQ(s.did_path, doc);
  ASSERT_TRUE(fs::exists(doc));
  ExpectSidecarVerifies(doc, "mia");
  EXPECT_FALSE(fs::exists(Home() / "did.json"));
  EXPECT_FALSE(fs::exists(Home() / "dns_records.txt"));
  auto parsed = didcore::ParseDIDDocument(Slurp(doc));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->verification_method->at(0).controller, kOrgDID);
  EXPECT_TRUE(service_->Requests().empty());  // no token, no push
}

TEST_F(InstallTest, ProfessionalPushesItsDocumentAndSidecar) {
  service_->AddProfessional({.uuid = "U1234567", .token = "qvd_pro", .name = "Pat", .email = "pat@example.test"});
  UserInfo pat{.domain = "users.enrol.dev.quorvane.net", .display_name = "Pat", .email = "pat@example.test",
               .did = "did:web:users.enrol.dev.quorvane.net:user:U1234567",
               .controller = "did:web:users.enrol.dev.quorvane.net", .key_type = "individual",
               .profile_id = "U1234567", .is_new_did = true, .api_token = "qvd_pro", .customer_id = "U1234567",
               .api_url = "https://enrol.dev.quorvane.net", .uuid = "U1234567"};
  setup::Setup s = NewInstall(pat);
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  const fs::path doc = Home() / "user" / "U1234567" / "did.json";
  ASSERT_TRUE(fs::exists(doc));
  ExpectSidecarVerifies(doc, "active");
  EXPECT_EQ(service_->UserFile("U1234567", "did.json"), Slurp(doc));
  EXPECT_EQ(service_->UserFile("U1234567", "did.json.vrfy"), Slurp(doc.native() + ".vrfy"));
  EXPECT_THAT(log_.str(), HasSubstr("  Pushing DID to Quorvane service...\n  DID pushed to API\n"));
  std::ostringstream steps;
  s.PrintNextSteps(steps);
  EXPECT_THAT(steps.str(), ::testing::Not(HasSubstr("Next steps")));  // enrolled: nothing to deploy
}

TEST_F(InstallTest, BusinessPushesTheDocumentToWellKnown) {
  service_->AddBusiness({.uuid = "b-1", .token = "qvd_org", .org_did = std::string(kOrgDID)});
  UserInfo org = Organisation(false);
  org.api_token = "qvd_org";
  org.customer_id = "b-1";
  org.api_url = "https://enrol.dev.quorvane.net";
  org.identity_id = "example.test";
  org.identity = config::Identity{.kind = "business", .role = "org", .did = std::string(kOrgDID),
                                  .org_did = std::string(kOrgDID), .customer_id = "b-1", .api_token = "qvd_org",
                                  .api_url = "https://enrol.dev.quorvane.net"};
  setup::Setup s = NewInstall(org);
  auto done = s.Install();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  auto pushed = service_->Document("b-1", "");
  ASSERT_TRUE(pushed.has_value());
  auto doc = didcore::ParseDIDDocument(*pushed);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, OrgDocument());
  auto requests = service_->Requests(test::EnrolRoute::kPushDocument);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/business/b-1/.well-known/did.json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer qvd_org");
  auto config = config::Load(Home() / "config.json");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->profiles.at("active").identity, "example.test");
  ASSERT_NE(config->Identity("example.test"), nullptr);
  EXPECT_THAT(log_.str(), HasSubstr("  Pushing DID to Quorvane managed service...\n  DID pushed to API\n"));

  // A push the service refuses fails the installation after everything else was written.
  service_->Script(test::EnrolRoute::kPushDocument, test::EnrolAnswer::Reason(500, "internal"));
  setup::Setup again = NewInstall(org);
  auto refused = again.Install();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), R"(failed to push DID to API: API error 500 PUT: {"reason":"internal"})");
}

TEST_F(InstallTest, UnknownIdentityLeavesConfigUnchanged) {
  InstallOrganisation();
  const std::string before = Slurp(Home() / "config.json");
  UserInfo sales{.domain = "example.test", .did = std::string(kOrgDID), .key_type = "department",
                 .profile_id = "sales", .is_new_did = false, .existing_did_doc = OrgDocument(),
                 .identity_id = "nobody"};
  setup::Setup s = NewInstall(sales);
  auto done = s.Install();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), R"(config.json has no identity "nobody" for the new profile)");
  EXPECT_EQ(Slurp(Home() / "config.json"), before);
}

TEST_F(InstallTest, ConfigThatCannotBeUsed) {
  // Unreadable: the step fails and nothing is written in its place.
  fs::create_directories(Home() / "config.json");
  {
    setup::Setup s = NewInstall(Organisation(false));
    auto done = s.Install();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Text(),
              "failed to read config.json: open " + (Home() / "config.json").native() + ": not a regular file");
    EXPECT_TRUE(fs::is_directory(Home() / "config.json"));
    EXPECT_FALSE(fs::exists(Home() / "config.json.backup"));
  }
  fs::remove(Home() / "config.json");

  // Broken or of another shape: kept aside as config.json.backup, then replaced.
  for (std::string_view broken : {std::string_view("{\"profiles\": {\"sales\": "), std::string_view(R"({"profiles": []})")}) {
    SCOPED_TRACE(broken);
    std::ofstream(Home() / "config.json", std::ios::binary | std::ios::trunc) << broken;
    setup::Setup s = NewInstall(Organisation(false));
    auto done = s.Install();
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    const fs::path kept = Home() / "config.json.backup";
    EXPECT_EQ(Slurp(kept), broken);
    EXPECT_EQ(ModeOf(kept), 0600u);
    EXPECT_THAT(log_.str(), HasSubstr("  Warning: config.json could not be used (invalid config.json: "));
    EXPECT_THAT(log_.str(), HasSubstr("kept it as " + kept.native() + " and wrote a new one\n"));
    auto config = config::Load(Home() / "config.json");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->active_profile, "active");
  }
}

TEST_F(InstallTest, RefusedBeforeAnythingIsWritten) {
  const struct {
    std::string_view name;
    UserInfo info;
    std::string want;
  } kCases[] = {
      {"profile id climbing out", {.did = std::string(kOrgDID), .key_type = "department", .profile_id = "../x",
                                   .is_new_did = true},
       "invalid profile name \"../x\""},
      {"profile id of the backups", {.did = std::string(kOrgDID), .key_type = "department",
                                     .profile_id = "backup", .is_new_did = true},
       "invalid profile name \"backup\""},
      {"user id climbing out", {.did = std::string(kOrgDID), .key_type = "individual", .profile_id = "U1",
                                .is_new_did = true, .uuid = "../../etc"},
       "invalid user id \"../../etc\""},
      {"no existing document", {.did = std::string(kOrgDID), .key_type = "department", .profile_id = "sales",
                                .is_new_did = false},
       "adding keys to an existing DID document needs that document"},
      {"existing document of another DID",
       {.did = std::string(kOrgDID), .key_type = "department", .profile_id = "sales", .is_new_did = false,
        .existing_did_doc = didcore::DIDDocument{.id = "did:web:evil.example"}},
       "document is did:web:evil.example, not " + std::string(kOrgDID)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    setup::Setup s = NewInstall(c.info);
    auto done = s.Install();
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().Text(), StartsWith(std::string(c.want)));
    EXPECT_FALSE(fs::exists(Home() / "keys"));
  }
}

// --- The environment of a run ---

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace_back("QUORVANE_HOME", home_.Path().c_str());
    env_.emplace_back("QUORVANE_ENV", nullptr);
  }
  void Record(std::string_view environment) {
    config::Config c;
    c.version = "3.5";
    c.environment = std::string(environment);
    ASSERT_TRUE(config::Save(c, home_.Path() / "config.json").has_value());
  }
  test::TempHome home_;
  std::list<test::ScopedEnv> env_;
};

TEST_F(EnvironmentTest, BannerNamesAnythingButTheDefault) {
  const struct {
    std::string_view name;
    std::string_view recorded;  // empty: no config.json
    const char* variable;
    std::string_view want;
  } kCases[] = {
      {"default production", "", nullptr, ""},
      {"QUORVANE_ENV selects dev", "", "dev", "Environment: dev (QUORVANE_ENV)"},
      {"QUORVANE_ENV names prod", "", "production", "Environment: prod (QUORVANE_ENV)"},
      {"recorded dev", "dev", nullptr, "Environment: dev (config.json)"},
      {"recorded prod", "prod", nullptr, "Environment: prod (config.json)"},
      {"disagreement", "dev", "prod", ""},
      {"unknown variable", "", "staging", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_.Path() / "config.json");
    if (!c.recorded.empty()) {
      Record(c.recorded);
    }
    test::ScopedEnv variable("QUORVANE_ENV", c.variable);
    EXPECT_EQ(EnvBanner(), c.want);
  }
}

TEST_F(EnvironmentTest, TheEnvironmentOrAnErrorValueNotTheEndOfTheProcess) {
  auto environment = [] {
    auto resolved = config::ResolveEnvironment();
    return resolved ? std::string(resolved->environment.String()) : text::Sprintf("Error: %v\n", resolved.error());
  };
  EXPECT_EQ(environment(), "prod");
  Record("dev");
  EXPECT_EQ(environment(), "dev");
  test::ScopedEnv variable("QUORVANE_ENV", "prod");
  EXPECT_EQ(environment(),
            "Error: config.json was created for dev, but QUORVANE_ENV=prod.\n"
            "  Unset QUORVANE_ENV, or move this installation deliberately with: quorvane-setup --env prod\n");
}

}  // namespace
}  // namespace quorvane::setup
