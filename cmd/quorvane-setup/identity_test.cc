// The identity helpers: masking, identity records and ids, hosts, the active profile, the listing, and
// the organisation's profiles on activation.
#include "cmd/quorvane-setup/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "cmd/quorvane-setup/business.h"
#include "cmd/quorvane-setup/prompt_fixture.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;

// The rows of 23 and 24 bytes sit on either side of the limit: 23 gives "****", while the 24 of
// "qvp_abcdefghijklmnopWXYZ" give its first 8 and last 4. The prefix plays no part, as the row
// starting with "trq_" shows.
TEST(MaskTokenTest, ShowsEndsOnlyOfLongTokens) {
  const struct {
    std::string token;
    std::string want;
  } kCases[] = {
      {"", "(none)"},
      {"qvp_abc", "****"},
      {"qvp_12345678", "****"},
      {"qvp_123456789", "****"},
      {std::string(23, 'x'), "****"},
      {"qvp_abcdefghijklmnopWXYZ", "qvp_abcd…WXYZ"},
      {"trq_0123456789abcdefghijklmnopqrstuvwxyz", "trq_0123…wxyz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(MaskToken(c.token), c.want);
  }
}

// The host keeps its capitals and its percent-encoding, so "%3A8443" stays part of it, since only
// a literal colon ends the host. Text without the method in front comes back unchanged.
TEST(WebHostTest, TextAfterTheMethodUpToTheFirstColon) {
  EXPECT_EQ(WebHost("did:web:Acme.Example"), "Acme.Example");
  EXPECT_EQ(WebHost("did:web:acme.example:public:sales"), "acme.example");
  EXPECT_EQ(WebHost("did:web:127.0.0.1%3A8443"), "127.0.0.1%3A8443");
  EXPECT_EQ(WebHost("acme.example"), "acme.example");
}

TEST(CheckAccountIDTest, LettersDigitsAndDashes) {
  for (std::string_view id : {"a", "cust-9", "0d4c8f0e-1b2a-4c3d-9e8f-7a6b5c4d3e2f", "ABC123"}) {
    EXPECT_TRUE(CheckAccountID("UUID", id).has_value()) << id;
  }
  // 64 is the longest length allowed; the 65 at the end of the test is the first one refused.
  EXPECT_TRUE(CheckAccountID("UUID", std::string(64, 'a')).has_value());
  // These cover the empty id, path separators, dots, a space, an underscore, a percent-encoded
  // slash and a letter outside ASCII. Each would be awkward in a folder name or a request path.
  for (std::string_view id : {"", "..", "a/b", "a b", "a_b", "a.b", "ü", "a%2Fb", "a\\b"}) {
    auto checked = CheckAccountID("UUID", id);
    ASSERT_FALSE(checked.has_value()) << id;
    EXPECT_EQ(checked.error().Text(),
              "UUID " + text::Quote(id) + " is not an account id: want 1 to 64 ASCII letters, digits and \"-\"");
  }
  EXPECT_FALSE(CheckAccountID("CID", std::string(65, 'a')).has_value());
}

TEST(BusinessIdentityTest, ReusesTheIdOfTheSameCustomerAndRole) {
  config::Config c;
  // With no configuration the id comes from the organisation's host in lower case, while the DIDs
  // in the record keep the spelling they were given.
  auto first = BusinessIdentity(nullptr, "org", "did:web:Acme.Example", "did:web:Acme.Example", "cust-1", "tok",
                                "enrol.example");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->id, "acme.example");
  EXPECT_EQ(first->identity, (config::Identity{.kind = "business", .role = "org", .did = "did:web:Acme.Example",
                                               .org_did = "did:web:Acme.Example", .customer_id = "cust-1",
                                               .api_token = "tok", .api_url = "https://enrol.example"}));
  // Storing the record under an id that its host would never give shows that the next call finds
  // it by customer and role and does not derive the id anew.
  c.identities["acme-main"] = first->identity;
  auto again = BusinessIdentity(&c, "org", "did:web:acme.example", "did:web:acme.example", "cust-1", "new",
                                "enrol.example");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, "acme-main");

  // Another role of the same customer gets an id of its own; the taken one gets a suffix.
  c.identities["acme.example"] = first->identity;
  // Both records held for cust-1 have the role "org", so the lookup for "member" finds nothing.
  // The id derived from the organisation's DID is "acme.example", which is taken, and so becomes
  // "acme.example-2". The empty token is accepted and kept as it is.
  auto member = BusinessIdentity(&c, "member", "did:web:acme.example", "did:web:acme.example:user:ann", "cust-1",
                                 "", "enrol.example");
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->id, "acme.example-2");
  EXPECT_EQ(member->identity.api_token, "");

  // A did:key names no host to take an id from, so the id falls back to "business".
  auto hostless = BusinessIdentity(nullptr, "org", "did:key:z6Mk", "did:key:z6Mk", "cust-2", "t", "h");
  ASSERT_TRUE(hostless.has_value());
  EXPECT_EQ(hostless->id, "business");
}

// An id held in a hand-edited config.json that would name a folder outside identities is refused.
TEST(BusinessIdentityTest, RefusesAHeldIdThatLeavesItsFolder) {
  for (std::string_view bad : {"..", ".", "a/b", "a\\b"}) {
    config::Config c;
    // The record matches the customer and role asked for below, so its id is the one reused. The
    // error therefore comes from the check on a held id, not from deriving a new one.
    c.identities[std::string(bad)] = config::Identity{.kind = "business", .role = "org", .customer_id = "cust-1"};
    auto built = BusinessIdentity(&c, "org", "did:web:acme.example", "did:web:acme.example", "cust-1", "t", "h");
    ASSERT_FALSE(built.has_value()) << bad;
    EXPECT_THAT(built.error().Text(), HasSubstr("cannot name a folder of its own below identities"));
    // The held record is a business one with the role "org", yet the professional lookup, which
    // passes an empty role, finds it by customer alone and is refused for the same id.
    auto professional = ProfessionalIdentity(&c, "did:web:users.h:user:cust-1", "cust-1", "t", "h");
    EXPECT_FALSE(professional.has_value()) << bad;
  }
}

TEST(ProfessionalIdentityTest, IdFromTheCustomerWhenProfessionalIsTaken) {
  auto fresh = ProfessionalIdentity(nullptr, "did:web:users.h:user:u1", "u1", "tok", "h");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->id, "professional");
  EXPECT_EQ(fresh->identity, (config::Identity{.kind = "professional", .did = "did:web:users.h:user:u1",
                                               .customer_id = "u1", .api_token = "tok", .api_url = "https://h"}));
  config::Config c;
  c.identities["professional"] = fresh->identity;
  // The same customer enrols again with a new token and keeps the id "professional".
  auto same = ProfessionalIdentity(&c, "did:web:users.h:user:u1", "u1", "tok2", "h");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->id, "professional");
  // Another customer finds "professional" taken, so the id is made from the customer id, in lower
  // case: "U2" gives "u2".
  auto second = ProfessionalIdentity(&c, "did:web:users.h:user:U2", "U2", "tok", "h");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "u2");
}

// Uses the set-up fixture because the host depends on the run's environment when an identity has
// no api_url.
class IdentityHostTest : public testing::SetupFixture {};

TEST_F(IdentityHostTest, FromTheApiUrlOrTheEnvironment) {
  config::Identity identity{.api_url = "https://enrol.example/v1"};
  EXPECT_EQ(IdentityHost(&identity), "enrol.example/v1");
  identity.api_url = "http://127.0.0.1:8443";
  EXPECT_EQ(IdentityHost(&identity), "127.0.0.1:8443");
  // With the URL cleared and no environment chosen yet, the production host is the answer.
  identity.api_url.clear();
  EXPECT_EQ(IdentityHost(&identity), build::kProdAPIHost);
  // Choosing an environment for the run changes the fallback, and a null identity takes the same
  // path as an empty URL.
  config::SetRunEnvironment(config::Environment::Dev(), "--env");
  EXPECT_EQ(IdentityHost(nullptr), build::kDevAPIHost);
  const setup::APIClient client = IdentityClient(config::Identity{.api_token = "t", .api_url = "https://h.example"});
  EXPECT_EQ(client.base_url, "https://h.example");
  EXPECT_EQ(client.token, "t");
}

// An installation with an organisation, a member, a professional and profiles under no identity.
config::Config ListedMachine() {
  config::Config c;
  c.active_profile = "ann";
  c.identities["acme.example"] = config::Identity{.kind = "business", .role = "org", .did = "did:web:acme.example",
                                                  .org_did = "did:web:acme.example", .customer_id = "cust-1",
                                                  .api_token = "qvp_abcdefghijklmnopqrstuvwxyz"};
  // This identity's DID differs from its organisation's, so it is the one that shows an Org line.
  // Its token has 9 bytes and is masked completely.
  c.identities["acme.example-2"] = config::Identity{
      .kind = "business", .role = "member", .did = "did:web:acme.example:user:ann",
      .org_did = "did:web:acme.example", .customer_id = "cust-1", .api_token = "qvp_short",
      .member = config::MemberConfig{.uuid = "m-1", .slug = "ann", .email = "ann@acme.example"}};
  // No token is set here, which lists as "(none)" and not as "****".
  c.identities["professional"] =
      config::Identity{.kind = "professional", .did = "did:web:users.h:user:u1", .customer_id = "u1"};
  c.profiles["active"] = {.did = "did:web:acme.example", .key_type = "org", .identity = "acme.example"};
  c.profiles["sales"] = {.did = "did:web:acme.example:public:sales", .key_type = "department",
                         .identity = "acme.example"};
  c.profiles["ann"] = {.did = "did:web:acme.example:user:ann", .key_type = "member", .identity = "acme.example-2"};
  c.profiles["zed"] = {.did = "did:web:zed.example", .key_type = "org"};
  // The identity "gone" is not held, so this profile counts as being under none, just like "zed",
  // which names no identity.
  c.profiles["lost"] = {.did = "did:web:lost.example", .key_type = "org", .identity = "gone"};
  return c;
}

// The active mark follows the id passed in, not the configuration's own active profile. Profiles
// under no identity come out sorted, "lost" before "zed", though they were added the other way
// round, and the text ends without a line end.
TEST(IdentityTableTest, Golden) {
  EXPECT_EQ(IdentityTable(ListedMachine(), "acme.example-2"),
            "  acme.example: business (org)\n"
            "    DID:      did:web:acme.example\n"
            "    Customer: cust-1\n"
            "    Token:    qvp_abcd…wxyz\n"
            "    Profiles: active, sales\n"
            "  acme.example-2: business (member)  ← active\n"
            "    DID:      did:web:acme.example:user:ann\n"
            "    Org:      did:web:acme.example\n"
            "    Customer: cust-1\n"
            "    Token:    ****\n"
            "    Member:   ann <ann@acme.example>\n"
            "    Profiles: ann\n"
            "  professional: professional\n"
            "    DID:      did:web:users.h:user:u1\n"
            "    Customer: u1\n"
            "    Token:    (none)\n"
            "    Profiles: (none)\n"
            "  Profiles under no identity: lost, zed");
}

// Needs the fixture's config.json, because SetActiveProfile reads and writes the real file.
class SetActiveTest : public testing::SetupFixture {};

TEST_F(SetActiveTest, ReportVariants) {
  config::Config c = ListedMachine();
  ASSERT_TRUE(config::Save(c, ConfigFile()).has_value());
  const struct {
    std::string profile;
    std::string want;
  } kCases[] = {
      {"sales", "  Active profile: sales (did:web:acme.example:public:sales, department)\n"
                "  Identity:       acme.example — business (org)\n"},
      {"zed", "  Active profile: zed (did:web:zed.example, org)\n"
              "  Identity:       none (this profile is not under any credential)\n"},
      {"lost", "  Active profile: lost (did:web:lost.example, org)\n"
               "  Identity:       none (this profile is not under any credential)\n"},
  };
  // The cases share one file, so each starts from the active profile the last one left. Loading it
  // again shows that the change was saved and not just reported.
  for (const auto& c : kCases) {
    auto report = SetActiveProfile(c.profile);
    ASSERT_TRUE(report.has_value()) << report.error().Text();
    EXPECT_EQ(*report, c.want);
    EXPECT_EQ(config::Load(ConfigFile())->active_profile, c.profile);
  }

  // Without identities only the profile line.
  config::Config self;
  // This configuration replaces the earlier one and holds no identities, which is what separates a
  // silent report from the "none" line seen above.
  self.profiles["active"] = {.did = "did:web:self.example", .key_type = "org"};
  ASSERT_TRUE(config::Save(self, ConfigFile()).has_value());
  auto report = SetActiveProfile("active");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "  Active profile: active (did:web:self.example, org)\n");

  // An unknown profile changes nothing.
  const std::string before = home_.Read("config.json");
  auto missing = SetActiveProfile("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "profile \"nope\" not found in config.json (have: active)");
  EXPECT_EQ(home_.Read("config.json"), before);
}

// Hosts compare without regard to case, and a subdomain counts only after a dot: "hr.acme.example"
// is taken in, while "notacme.example" is not, although it ends in the same letters. A profile
// already under another identity keeps it, and "pro" stays unassigned even though it is on the
// organisation's host.
TEST(AssignOrgProfilesTest, TheOrganisationsHostAndItsSubdomains) {
  config::Config c;
  c.profiles["same"] = {.did = "did:web:ACME.example", .key_type = "org"};
  c.profiles["path"] = {.did = "did:web:Acme.Example:public:sales", .key_type = "department"};
  c.profiles["sub"] = {.did = "did:web:hr.acme.example", .key_type = "department"};
  c.profiles["lookalike"] = {.did = "did:web:notacme.example", .key_type = "org"};
  c.profiles["held"] = {.did = "did:web:acme.example", .key_type = "org", .identity = "other"};
  c.profiles["pro"] = {.did = "did:web:acme.example:user:u1", .key_type = "individual"};
  c.profiles["elsewhere"] = {.did = "did:web:example.org", .key_type = "personal"};
  AssignOrgProfiles(c, "acme", "did:web:acme.example");
  // An empty value means that the profile must still be under no identity, so the table checks
  // what is left alone as well as what is assigned.
  const std::map<std::string, std::string> want = {{"same", "acme"}, {"path", "acme"}, {"sub", "acme"},
                                                   {"lookalike", ""}, {"held", "other"}, {"pro", ""},
                                                   {"elsewhere", ""}};
  for (const auto& [name, identity] : want) {
    EXPECT_EQ(c.profiles.at(name).identity, identity) << name;
  }
}

}  // namespace
}  // namespace quorvane::setupcli
