// The DID document patches as a user runs them: --add-trust-registry with answers piped in, and
// --update-dnssec and --dnsrecords through the built program.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/org_program_fixture.h"
#include "internal/signer/sidecar_check.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "platform/text/format.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "internal/didcore/keys.h"
#include "internal/dns/didcore_checks.h"
#include "test/knot_harness.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kCustomer;
using ::testing::StartsWith;
using test::KeySet;
using testing::Lines;
using testing::Slurp;

// Runs the program on a home with a single profile, acme, and compares the files it leaves. SetUp
// writes no did.json, so a test that needs one writes it first. config_ is the copy in memory: a
// change to it reaches the program through SaveConfig. Without an identity the installation is
// self-managed, which is how the tests start.
class PatchesProgramTest : public testing::OpsProgramTest {
 protected:
  void SetUp() override {
    // This has to come first, because OrgDid is empty until the base class has started nginx. The
    // macro is needed since a fatal failure inside the called function returns from that function
    // alone.
    ASSERT_NO_FATAL_FAILURE(OpsProgramTest::SetUp());
    keys_ = test::NewKeySet(KeysDir(), "acme");
    config_ = test::EmptyConfig({.display_name = "Acme"});
    config_.active_profile = "acme";
    config_.profiles["acme"] = test::ProfileRecord(keys_, {.did = OrgDid(), .key_type = "org", .key_id = "active"});
    SaveConfig(config_);
  }
  // services is raw JSON placed between the brackets, so "" gives an empty list. The other members
  // are there to be kept: 1.50 would come back as 1.5 if the number passed through a double, and
  // x-after stands behind service to show that the order holds.
  std::string Document(std::string_view services) const {
    return text::Sprintf(R"({"@context": ["https://www.w3.org/ns/did/v1"], "id": "%s", "alsoKnownAs": ["x"], )"
                         R"("service": [%s], "x-after": {"n": 1.50}})",
                         OrgDid(), services);
  }
  // A parse failure is recorded without ending the test, and an empty value comes back, so the
  // caller must expect Find to return null.
  json::Value Written() const {
    auto v = json::Parse(Slurp(Home() / "did.json"));
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
  }
  // Checks the sidecar against did.json as it is now, with acme's keys, DID and key id from SetUp,
  // so a signature left over from earlier bytes fails. The error text is evaluated only when the
  // check fails, which is why ok.error() can stand there.
  void ExpectSigned() const {
    test::ProfileKeys acme{keys_, {.name = "acme", .did = OrgDid(), .key_id = "active"}, config_.profiles.at("acme")};
    auto ok = signer::testutil::VerifySidecar(Home() / "did.json", Home() / "did.json.vrfy", acme, nullptr);
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  }
  // The text is compared byte for byte with the compact writer's output, so the key order matters
  // and there are no spaces. The closing brace is added last because apiUrl comes before it when
  // api is not empty.
  std::string Entry(std::string_view id, std::string_view endpoint, std::string_view api) const {
    std::string out = text::Sprintf(R"({"id":"%s","type":"TrustRegistry","serviceEndpoint":"%s")", id, endpoint);
    if (!api.empty()) {
      out += text::Sprintf(R"(,"apiUrl":"%s")", api);
    }
    return out + "}";
  }

  test::KeySet keys_;
  config::Config config_;
};

TEST_F(PatchesProgramTest, AddsTheServiceKeepingEveryOtherMember) {
  const std::string linked = R"({"id": "x#site", "type": "LinkedDomains", "serviceEndpoint": "https://x"})";
  const std::string original = Document(linked);
  for (std::string_view api : {"https://registry.example/api", ""}) {
    SCOPED_TRACE(api);
    // The first round adds an entry to did.json. Without writing the original again, the second
    // round would be asked whether to replace it and would take the DID as that answer.
    home_.Write("did.json", original);
    // One line answers each question. In the second round the API URL is a blank line, which must
    // lead to an entry without apiUrl. No y is needed, since the LinkedDomains service does not
    // count as an existing registry.
    auto run = Run({"--add-trust-registry"}, "did:web:registry.example\n" + std::string(api) + "\n");
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, "");
    // The prompts run together on one line because piped answers are not echoed, so no line end
    // follows them in the output.
    EXPECT_EQ(run.stdout_text, "  Trust Registry DID:   Trust Registry API URL (optional):   Updated: " +
                                   (Home() / "did.json").native() +
                                   "\n  did.json.vrfy re-signed\n"
                                   "  Self-managed: publish did.json to your domain to make the change live\n");
    // The entry is appended with its keys in order and no empty apiUrl; the rest is as it was.
    const std::string want = text::Sprintf(
        R"({"@context":["https://www.w3.org/ns/did/v1"],"id":"%s","alsoKnownAs":["x"],"service":[)"
        R"({"id":"x#site","type":"LinkedDomains","serviceEndpoint":"https://x"},%s],"x-after":{"n":1.50}})",
        OrgDid(), Entry(OrgDid() + "#trustregistry", "did:web:registry.example", api));
    // Both sides are compact, so the spacing of did.json does not matter here, but the order of
    // members and the spelling of 1.50 do.
    EXPECT_EQ(json::WriteCompact(Written()), want);
    // The backup is compared with the raw text instead, spacing included, as it must hold the
    // bytes from before the patch.
    EXPECT_EQ(Slurp(Home() / "did.json.backup"), original);
    ExpectSigned();
  }
}

TEST_F(PatchesProgramTest, ExistingEntryIsShownAndReplacedOnlyOnY) {
  // The old id differs from the one the program writes. That shows the entry is found without
  // relying on its id, and lets the last check see that the id is replaced too.
  const std::string original = Document(Entry(OrgDid() + "#old-registry", "did:web:old.example", "https://old/api"));
  home_.Write("did.json", original);
  const std::string shown = Lines({"  Existing Trust Registry service found:", "    endpoint: did:web:old.example",
                                   "    apiUrl:   https://old/api"}) +
                            "  Replace it? [y/N] ";
  // One answer is enough, because declining ends the command before it asks for the DID.
  auto run = Run({"--add-trust-registry"}, "n\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_text, shown + "  Cancelled.\n");
  EXPECT_EQ(Slurp(Home() / "did.json"), original);
  // The backup is made just before the patch is written, so a cancelled run must not leave one.
  EXPECT_FALSE(fs::exists(Home() / "did.json.backup"));

  // The answers are y, the new DID and a blank API URL.
  run = Run({"--add-trust-registry"}, "y\ndid:web:new.example\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, StartsWith(shown + "  Trust Registry DID: "));
  const json::Value written = Written();
  const json::Value* service = written.Find("service");
  ASSERT_NE(service, nullptr);
  // A count of one shows that the entry was replaced and not appended. The comparison after it
  // shows that the old apiUrl went with the old entry instead of being merged into the new one.
  ASSERT_EQ(service->items().size(), 1u);
  EXPECT_EQ(json::WriteCompact(service->items()[0]), Entry(OrgDid() + "#trustregistry", "did:web:new.example", ""));
}

TEST_F(PatchesProgramTest, ManagedInstallationPushesAndAFailedPushIsAWarning) {
  // The identity and the profile's link to it make the installation a managed one, so the program
  // goes on to push instead of telling the user to publish.
  config_.identities["acme"] = OrgIdentity();
  config_.profiles["acme"].identity = "acme";
  SaveConfig(config_);
  home_.Write("did.json", Document(""));
  auto run = Run({"--add-trust-registry"}, "did:web:registry.example\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, ::testing::EndsWith("  did.json.vrfy re-signed\n  Pushed to managed service\n"));
  auto stored = service_->Document(std::string(kCustomer), "");
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*stored, HasSubstr("did:web:registry.example"));

  // The double now answers the push with status 500. The entry from the first run is still in
  // did.json, so this run needs a leading y. The status stays 0 because the change was written
  // locally before the push was tried.
  service_->Script(test::EnrolRoute::kPushDocument, test::EnrolAnswer::Reason(500, "down"));
  run = Run({"--add-trust-registry"}, "y\ndid:web:registry.example\n\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stderr_text, StartsWith("  Warning: failed to push: "));
}

// The three refusals come before the lock is taken and before the first write of the patch, so
// neither a backup nor a sidecar may appear.
TEST_F(PatchesProgramTest, RefusalsAreErrorsAndWriteNothing) {
  const struct {
    std::string name;
    std::optional<std::string> document;
    std::string active;
    std::string err;
  } kCases[] = {
      {"no did.json", std::nullopt, "acme", "Error: reading did.json: open "},
      {"not JSON", "<html>", "acme", "Error: parsing did.json: "},
      {"unknown active profile", Document(""), "ghost", "Error: no active profile 'ghost' in config\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. Removing a file that does not exist is no error, so the
    // first round passes here as well.
    fs::remove(Home() / "did.json");
    if (c.document) {
      home_.Write("did.json", *c.document);
    }
    // The ghost case has a valid document, so the profile lookup is what must fail. That lookup
    // comes before did.json is read.
    config_.active_profile = c.active;
    SaveConfig(config_);
    auto run = Run({"--add-trust-registry"}, "did:web:registry.example\n\n");
    EXPECT_EQ(run.exit_status, 1);
    // Only the start is compared where the message goes on with a path or the parser's own words.
    EXPECT_THAT(run.stderr_text, StartsWith(c.err));
    EXPECT_FALSE(fs::exists(Home() / "did.json.backup"));
    EXPECT_FALSE(fs::exists(Home() / "did.json.vrfy"));
  }
}

// Each command that rewrites the identity's files stops, with nothing changed, while another set-up holds the
// set-up lock: one with questions before the first of them, one without after waiting a bounded time.
TEST_F(PatchesProgramTest, CommandsThatRewriteTheIdentityWaitForASetUpRunningElsewhere) {
  home_.Write("did.json", Document(""));
  // The lock belongs to this test process and stays held until the test ends, so each run of the
  // program below meets it.
  auto held = config::SetupLock::Take(Home());  // as another set-up in the middle of its work
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  const std::string busy = "Error: another set-up is running on this home (" + Home().native() +
                           "); nothing was changed, try again when it has finished\n";
  const std::string did_json = Slurp(Home() / "did.json");
  const std::string config_json = Slurp(Home() / "config.json");
  const struct {
    std::vector<std::string> args;
    std::string answers;
  } kCases[] = {
      {{"--add-trust-registry"}, "did:web:registry.example\n\n"},
      {{"--remove", "acme"}, "y\n"},
      {{"--update-dnssec"}, ""},
      {{"--pull"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    auto run = Run(c.args, c.answers);
    EXPECT_EQ(run.exit_status, 1);
    // Empty output shows that the command stopped before its first question or progress line; the
    // answers given would otherwise have let it go on.
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, busy);
    EXPECT_EQ(Slurp(Home() / "did.json"), did_json);
    EXPECT_EQ(Slurp(Home() / "config.json"), config_json);
    EXPECT_TRUE(fs::exists(KeysDir() / "acme"));
  }
}

TEST_F(PatchesProgramTest, UpdateDNSSECAsksTheConfiguredResolver) {
  auto knot = test::KnotServer::Start({{"signed.test", {}, true}});
  ASSERT_TRUE(knot.has_value()) << knot.error();
  // The command derives the domain to look up from the active profile's DID, so the DID has to
  // name the zone that knot serves.
  config_.profiles["acme"].did = "did:web:signed.test";
  SaveConfig(config_);
  home_.Write("did.json", R"({"id": "did:web:signed.test", "x-kept": [1.0]})");
  // The variable makes the program ask knot first. The .test names are reserved and have no public
  // delegation, so the usual resolvers could not supply this anchor.
  auto run = Run({"--update-dnssec"}, "", {"QUORVANE_DNS_RESOLVER=" + (*knot)->Address()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  auto ds = (*knot)->DS("signed.test");
  ASSERT_TRUE(ds.has_value());
  const json::Value written = Written();
  ASSERT_NE(written.Find("dnsSecAnchor"), nullptr);
  std::string sha256;
  for (const test::KnotDS& record : *ds) {
    // Digest type 2 is SHA-256. A zone may have several DS records for one key with different
    // digests, and the anchor must carry this one.
    if (record.digest_type == 2) {
      sha256 = record.digest;
    }
  }
  EXPECT_EQ(written.Find("dnsSecAnchor")->StringAt("digest"), sha256);
  EXPECT_EQ(json::WriteCompact(*written.Find("x-kept")), "[1.0]");
}

// With a department active, the records still corroborate the organisation: knot serving exactly the
// records written passes the verifier's URI and TLSA checks against did.json.
TEST_F(PatchesProgramTest, DNSRecordsCarryTheKeyDidJsonPublishesWhicheverProfileIsActive) {
  const std::string did = "did:web:signed.test";
  const test::KeySet sales = test::NewKeySet(KeysDir(), "sales");
  config_.profiles["acme"].did = did;
  // sales shares the organisation's DID but has its own keys. Were the records built from the
  // active profile, TLSA would carry the sales key and the check at the end would not pass.
  config_.profiles["sales"] = test::ProfileRecord(sales, {.did = did, .key_type = "department", .key_id = "sales"});
  config_.active_profile = "sales";
  SaveConfig(config_);
  // acme's keys go into the base document and the sales keys are appended under their own ids, so
  // the key published as #active remains acme's.
  auto document = didcore::AppendKeys(didcore::BuildDIDDocument({.did = did,
                                                                 .public_key_multibase = keys_.signing_multibase,
                                                                 .encrypt_key_multibase = keys_.encryption_multibase}),
                                      {.public_key_multibase = sales.signing_multibase,
                                       .encrypt_key_multibase = sales.encryption_multibase,
                                       .key_id = "sales",
                                       .encrypt_key_id = "sales-encrypt"});
  ASSERT_TRUE(document.has_value()) << document.error().Text();
  home_.Write("did.json", didcore::MarshalDIDDocument(*document, true) + "\n");

  auto run = Run({"--dnsrecords"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text, "  DNS records saved: " + (Home() / "dns_records.txt").native() + "\n");

  std::vector<std::string> records;
  std::istringstream written(Slurp(Home() / "dns_records.txt"));
  for (std::string line; std::getline(written, line);) {
    // Blank lines and # comments are left out; what remains is one record to a line. Two are
    // expected, the URI and the TLSA record.
    if (!line.empty() && !line.starts_with('#')) {
      records.push_back(line);
    }
  }
  ASSERT_EQ(records.size(), 2u);
  // The lines go into the zone exactly as the program wrote them, so a record that knot cannot
  // load fails the test as well.
  auto knot = test::KnotServer::Start({{"signed.test", records, false}});
  ASSERT_TRUE(knot.has_value()) << knot.error();
  const dns::Options options{.resolver = (*knot)->Address()};
  // document is what was written to did.json, so the served records are compared with the
  // published key through the verifier's own checks.
  EXPECT_EQ(dns::CheckTLSARecordDetail("signed.test", *document, options).State(), "pass");
  EXPECT_EQ(dns::CheckURIRecordDetail("signed.test", did, options).State(), "pass");
}

}  // namespace
}  // namespace quorvane::setupcli
