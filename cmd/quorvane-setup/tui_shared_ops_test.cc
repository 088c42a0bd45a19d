// The operations the menu shares with the command line, called as the menu calls them in a temporary home:
// a pull from a real nginx and one that finds nothing, the DNSSEC anchor from a real knot, the DNS records;
// their lines come back with the outcome and nothing is printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "cmd/quorvane-setup/tui_operations.h"
#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/document_sidecar.h"
#include "test/knot_harness.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Quietly;

// Gives an empty string for a success, so a comparison that fails prints the error's text.
std::string SharedOutcomeText(const OperationOutcome& out) { return out.err ? out.err->Text() : std::string(); }

// Gives each test a home that can be filled with an organisation. The configuration is saved and
// loaded again, so a test holds what was read from disk and not the value it was built from.
class SharedOperationsTest : public testing::SetupFixture {
 protected:
  // Organisation installs profile "active" of `did` (keys made by test::ProfileHome) with its
  // did.json in the home directory.
  std::shared_ptr<const config::Config> Organisation(const std::string& did) const {
    auto profile = test::WriteProfile(home_.Path(), {.name = "active", .did = did, .key_id = "active"});
    EXPECT_TRUE(profile.has_value()) << profile.error().Text();
    config::Config c = test::ConfigOf({*profile}, "active");
    EXPECT_TRUE(config::Save(c, ConfigFile()).has_value());
    home_.Write("did.json", test::DocumentText(did, {*profile}));
    auto loaded = config::Load(ConfigFile());
    EXPECT_TRUE(loaded.has_value());
    // A function that returns a value cannot use ASSERT, so a failed load is recorded above and an
    // empty configuration is returned in its place.
    return std::make_shared<const config::Config>(loaded ? std::move(*loaded) : config::Config{});
  }
};

// Covers two separate exits of MenuPull: no configuration at all, which returns before any line is
// written, and a pull that only warned.
TEST_F(SharedOperationsTest, APullThatFindsNothingIsAnErrorWithItsLines) {
  OperationOutcome out = Quietly([] { return MenuPull(nullptr); });
  EXPECT_EQ(SharedOutcomeText(out), "no config.json found");

  const std::string did = "did:web:127.0.0.1%3A" + std::to_string(test::ClosedPort());
  const auto cfg = Organisation(did);
  out = Quietly([&] { return MenuPull(cfg); });
  // This text comes from the branch of MenuPull for a pull that returned no error but warned and
  // named no written file.
  EXPECT_EQ(SharedOutcomeText(out), "no DID document was pulled");
  EXPECT_THAT(out.output, StartsWith("  Pulling DID for profile 'active'...\n  Warning: "));
  EXPECT_THAT(out.output, Not(HasSubstr("Updated")));
  // No backup may appear, because did.json was not replaced.
  EXPECT_FALSE(fs::exists(home_.Path() / "did.json.backup"));
}

TEST_F(SharedOperationsTest, APullFromNginxSucceedsWithItsLines) {
  auto nginx = test::NginxServer::Start();
  ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
  // The pull runs in this process, so the variable must be set before it for nginx's certificate
  // to be accepted.
  test::ScopedEnv trust("SSL_CERT_FILE", (*nginx)->CaFile().c_str());
  const auto cfg = Organisation((*nginx)->Did());
  // Kept in memory because the file is removed below; the same text is published and then compared
  // with what the pull wrote.
  const std::string document = home_.Read("did.json");
  (*nginx)->PublishDid("", document);
  // Deployed with its sidecar, signed with the home's key.
  auto key = pemio::LoadEd25519PrivateKey(config::KeyFolder(home_.Path(), "active") / "signing.pem");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  // Signing must come before the removal of did.json, and it leaves the did.json.vrfy that is
  // published next.
  auto signed_ok = setup::SignDidJson(home_.Path() / "did.json", static_cast<std::int64_t>(document.size()),
                                      {.did = (*nginx)->Did(), .key_id = "active", .private_key = std::move(*key)});
  ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error().Text();
  (*nginx)->Publish("/.well-known/did.json.vrfy", home_.Read("did.json.vrfy"));
  // With the local copy gone, the final comparison can only succeed if the pull wrote the file.
  fs::remove(home_.Path() / "did.json");
  const OperationOutcome out = Quietly([&] { return MenuPull(cfg); });
  ASSERT_FALSE(out.err) << SharedOutcomeText(out) << "\n" << out.output;
  EXPECT_EQ(out.summary, "DID document(s) pulled successfully");
  EXPECT_THAT(out.output, HasSubstr("  Pulling DID for profile 'active'...\n  Updated: " +
                                    (home_.Path() / "did.json").native()));
  EXPECT_EQ(home_.Read("did.json"), document);
}

// The saved configuration says dev and the variable says prod. MenuPull only checks cfg for null,
// so the clash reaches it through the file and the variable, not through the argument.
TEST_F(SharedOperationsTest, AnEnvironmentThatCannotBeResolvedEndsThePullNotTheProgram) {
  config::Config c;
  c.version = "3.5";
  c.environment = "dev";
  c.profiles["active"] = {.did = "did:web:acme.example", .key_type = "org", .identity = "acme.example"};
  c.identities["acme.example"] = {.kind = "business", .role = "org", .customer_id = "c", .api_token = "t"};
  ASSERT_TRUE(config::Save(c, ConfigFile()).has_value());
  test::ScopedEnv prod("QUORVANE_ENV", "prod");
  const auto cfg = std::make_shared<const config::Config>(c);
  const OperationOutcome out = Quietly([&] { return MenuPull(cfg); });
  EXPECT_THAT(SharedOutcomeText(out), HasSubstr("QUORVANE_ENV=prod"));
}

// The order matters: the two failures need a home without config.json, which the self-managed
// set-up then creates, and the records are written from the home that the anchor step has just
// updated.
TEST_F(SharedOperationsTest, TheAnchorAndTheRecordsComeWithTheirLines) {
  // Without config.json: the load's error, and no line.
  OperationOutcome out = Quietly([] { return MenuUpdateDNSSEC(); });
  EXPECT_THAT(SharedOutcomeText(out), StartsWith("failed to read config.json"));
  EXPECT_EQ(out.output, "");
  out = Quietly([] { return MenuDNSRecords(); });
  EXPECT_THAT(SharedOutcomeText(out), StartsWith("failed to read config.json"));

  // The zone has the same name as the domain set up next, so the anchor is looked up in a zone
  // this server holds.
  auto knot = test::KnotServer::Start({{"signed.test", {"www IN A 127.0.0.1"}, true}});
  ASSERT_TRUE(knot.has_value()) << knot.error();
  ASSERT_FALSE(Quietly([] {
                 return DoSelfManagedSetup({.domain = "signed.test", .full_name = "Ada", .email = "ada@signed.test",
                                            .nothing_published = true});
               }).err);
  setup::AnchorOptions anchor;
  anchor.first_resolver = (*knot)->Address();
  // With no public resolvers, the lookup depends on the local server alone; names under .test are
  // reserved and do not exist in public DNS.
  anchor.public_resolvers = {};
  out = Quietly([&] { return MenuUpdateDNSSEC(anchor); });
  ASSERT_FALSE(out.err) << SharedOutcomeText(out) << "\n" << out.output;
  EXPECT_EQ(out.summary, "DNSSEC anchor updated\nRe-sign with: quorvane-sign --local did.json");
  EXPECT_THAT(out.output, StartsWith("  Fetching DNSSEC anchor for signed.test...\n  DNSSEC anchor: keyTag="));
  // The anchor is written into did.json itself, which is why the summary asks for a new signature.
  EXPECT_THAT(home_.Read("did.json"), HasSubstr("dnsSecAnchor"));

  out = Quietly([] { return MenuDNSRecords(); });
  ASSERT_FALSE(out.err) << SharedOutcomeText(out);
  EXPECT_EQ(out.summary, "DNS records saved to dns_records.txt");
  EXPECT_EQ(out.output, "  DNS records saved: " + (home_.Path() / "dns_records.txt").native());
  EXPECT_THAT(home_.Read("dns_records.txt"), HasSubstr("_did.signed.test. IN URI"));
}

}  // namespace
}  // namespace quorvane::setupcli
