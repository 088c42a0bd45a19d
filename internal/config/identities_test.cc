/*
 * Checks how a Config classifies, looks up, selects, adds and removes identities, how it merges
 * the trust registries an identity manages, and how did:web names become ids and URLs. Small
 * builder functions make the identities, and the IdentitiesTest fixture sets up a new Config
 * before each of its tests, so a test may erase or overwrite entries without touching the next.
 * Within a test the order of steps matters, since later expectations rest on entries erased or
 * profiles activated earlier. Failures are checked by their whole text, so rewording an error
 * message or changing the order in which it lists ids breaks these tests.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace quorvane::config {
namespace {

using ::testing::ElementsAre;

// The member block stays unset whatever the role, so Business("c", "member") gives a member that
// lacks its block, a case the predicates must tell from Member("c").
Identity Business(std::string customer, std::string role = "") {
  return Identity{.kind = "business", .role = std::move(role), .customer_id = std::move(customer)};
}
// Builds on Business and adds a member block with a uuid, which IsMember needs besides the role.
Identity Member(std::string customer) {
  Identity id = Business(std::move(customer), "member");
  id.member = MemberConfig{.uuid = "u-1"};
  return id;
}
Identity Professional() { return Identity{.kind = "professional", .customer_id = "p"}; }

// Each row pairs an identity with its three predicates and its label. The label follows kind and
// role alone, while IsMember also wants the member block: role "member" without a block is
// labelled "business (member)" and yet is neither member nor org. An empty role counts as org in
// both.
TEST(IdentityTest, PredicatesAndLabel) {
  const struct {
    std::string_view name;
    Identity identity;
    bool member, org, professional;
    std::string_view label;
  } kCases[] = {
      {"organisation", Business("c", "org"), false, true, false, "business (org)"},
      {"organisation without role", Business("c"), false, true, false, "business (org)"},
      {"member", Member("c"), true, false, false, "business (member)"},
      {"member without block", Business("c", "member"), false, false, false, "business (member)"},
      {"professional", Professional(), false, false, true, "professional"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.identity.IsMember(), c.member);
    EXPECT_EQ(c.identity.IsOrg(), c.org);
    EXPECT_EQ(c.identity.IsProfessional(), c.professional);
    EXPECT_EQ(c.identity.Label(), c.label);
  }
  // A block that is present but has an empty uuid is not enough for IsMember either.
  Identity no_uuid = Member("c");
  no_uuid.member->uuid.clear();
  EXPECT_FALSE(no_uuid.IsMember());
}

class IdentitiesTest : public ::testing::Test {
 protected:
  // The entries are chosen to collide: customer c-1 is held by both "legacy" (no role) and
  // "org.example", and "active" and "sales" share one identity. "own" names no identity and "lost"
  // names one that is not in the map, so both must resolve to nothing.
  void SetUp() override {
    config_.identities["org.example"] = Business("c-1", "org");
    config_.identities["shop.example"] = Member("c-2");
    config_.identities["professional"] = Professional();
    config_.identities["legacy"] = Business("c-1");
    config_.profiles["active"] = Profile{.identity = "org.example"};
    config_.profiles["sales"] = Profile{.identity = "org.example"};
    config_.profiles["me"] = Profile{.identity = "professional"};
    config_.profiles["own"] = Profile{};
    config_.profiles["lost"] = Profile{.identity = "vanished"};
  }
  Config config_;
};

TEST_F(IdentitiesTest, Lookups) {
  // Compares addresses, not values: the lookup points into the identities map itself, so the
  // pointer lives no longer than the entry it points to.
  EXPECT_EQ(config_.Identity("shop.example"), &config_.identities.at("shop.example"));
  EXPECT_EQ(config_.Identity("nope"), nullptr);
  EXPECT_EQ(config_.IdentityFor(config_.profiles.at("me")), &config_.identities.at("professional"));
  EXPECT_EQ(config_.IdentityFor(config_.profiles.at("own")), nullptr);
  EXPECT_EQ(config_.IdentityFor(config_.profiles.at("lost")), nullptr);
  EXPECT_TRUE(config_.IsManaged());
  EXPECT_FALSE(Config{}.IsManaged());
  // Ids come out sorted, not in the order SetUp inserted them.
  EXPECT_THAT(config_.IdentityIDs(), ElementsAre("legacy", "org.example", "professional", "shop.example"));
  EXPECT_THAT(config_.MemberIdentities(), ElementsAre("shop.example"));
  // Members count as business identities too, so "shop.example" is in both this list and the
  // member list.
  EXPECT_THAT(config_.BusinessIdentities(), ElementsAre("legacy", "org.example", "shop.example"));
  EXPECT_THAT(config_.ProfilesOf("org.example"), ElementsAre("active", "sales"));
  EXPECT_TRUE(config_.ProfilesOf("shop.example").empty());
  EXPECT_TRUE(Config{}.IdentityIDs().empty());
}

TEST_F(IdentitiesTest, ActiveIdentity) {
  config_.active_profile = "me";
  auto active = config_.ActiveIdentity();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->id, "professional");
  EXPECT_EQ(active->identity, config_.identities.at("professional"));
  // Three ways to have no active identity: the profile names none, it names one that is gone, or
  // no profile has the active name.
  for (const char* name : {"own", "lost", "missing"}) {
    SCOPED_TRACE(name);
    config_.active_profile = name;
    EXPECT_FALSE(config_.ActiveIdentity().has_value());
  }
}

TEST_F(IdentitiesTest, FindIdentityByCustomer) {
  // An empty want means that no identity should match. Customer c-2 exists but as a member, so
  // asking for it with role "org" finds nothing.
  const struct {
    std::string_view customer, role, want;
  } kCases[] = {
      {"c-1", "", "legacy"},        // first in id order
      {"c-1", "org", "legacy"},     // an empty role counts as org
      {"c-2", "member", "shop.example"},
      {"c-2", "org", ""},
      {"c-3", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.customer) + "/" + std::string(c.role));
    auto got = config_.FindIdentityByCustomer(c.customer, c.role);
    EXPECT_EQ(got.has_value(), !c.want.empty());
    if (got) {
      EXPECT_EQ(got->id, c.want);
      EXPECT_EQ(got->identity, config_.identities.at(got->id));
    }
  }
  // With "legacy" gone, the next match in id order takes its place.
  config_.identities.erase("legacy");
  EXPECT_EQ(config_.FindIdentityByCustomer("c-1", "org")->id, "org.example");
}

TEST_F(IdentitiesTest, PublishIdentity) {
  // An id given by name is used whether or not a profile makes it active; no active profile is set
  // yet.
  auto named = config_.PublishIdentity("shop.example");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->id, "shop.example");
  EXPECT_TRUE(named->identity.IsMember());

  auto unknown = config_.PublishIdentity("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "no identity \"nope\" in config.json (have: legacy, org.example, professional, shop.example)");

  auto professional = config_.PublishIdentity("professional");
  ASSERT_FALSE(professional.has_value());
  EXPECT_EQ(professional.error().Text(), "identity \"professional\" is professional, not a business identity");

  // An empty id falls back to the active profile's identity. "sales" points at "org.example",
  // which settles the choice although three business identities exist.
  config_.active_profile = "sales";
  EXPECT_EQ(config_.PublishIdentity("")->id, "org.example");

  // The active identity is professional and cannot publish, so the choice falls to the business
  // identities. There are three, and the call fails rather than pick one.
  config_.active_profile = "me";
  auto several = config_.PublishIdentity("");
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().Text(),
            "several business identities here (legacy, org.example, shop.example); make one active with "
            "`quorvane-setup --active PROFILE` or pass --identity ID");

  // One business identity and an active professional profile: the business one.
  config_.identities.erase("legacy");
  config_.identities.erase("shop.example");
  EXPECT_EQ(config_.PublishIdentity("")->id, "org.example");

  // Just the professional identity is left, which is reported as holding no business identity at
  // all.
  config_.identities.erase("org.example");
  auto none = config_.PublishIdentity("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "this installation holds no business identity (no organisation token or member invite has been set up)");
}

TEST_F(IdentitiesTest, SetActive) {
  ASSERT_TRUE(config_.SetActive("sales").has_value());
  EXPECT_EQ(config_.active_profile, "sales");
  // A failed switch leaves the active profile as it was. The message lists "lost" too, since it
  // names profiles whether or not their identity exists.
  auto missing = config_.SetActive("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "profile \"x\" not found in config.json (have: active, lost, me, own, sales)");
  EXPECT_EQ(config_.active_profile, "sales");
}

TEST_F(IdentitiesTest, AddIdentity) {
  // Same id, kind, role and customer as the stored entry, so this counts as a refresh and replaces
  // it, new token included.
  Identity refreshed = Member("c-2");
  refreshed.api_token = "new-token";
  ASSERT_TRUE(config_.AddIdentity("shop.example", refreshed).has_value());
  EXPECT_EQ(config_.identities.at("shop.example").api_token, "new-token");

  // The customer differs (c-9 against c-2), so the id belongs to someone else; the call must fail
  // and keep the stored token.
  Identity other = Member("c-9");
  auto refused = config_.AddIdentity("shop.example", other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "identity \"shop.example\" already holds business (member) for customer c-2; refusing to overwrite it");
  EXPECT_EQ(config_.identities.at("shop.example").api_token, "new-token");

  auto empty = config_.AddIdentity("", other);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "identity id and body are required");

  Config fresh;
  ASSERT_TRUE(fresh.AddIdentity("new", Professional()).has_value());
  EXPECT_THAT(fresh.IdentityIDs(), ElementsAre("new"));
}

TEST_F(IdentitiesTest, RemoveIdentity) {
  // Two profiles still name this identity. Removing it would leave them dangling, so the call
  // fails, lists them and keeps the entry.
  auto used = config_.RemoveIdentity("org.example");
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().Text(),
            "identity \"org.example\" is still used by profile(s) active, sales; remove them first "
            "(quorvane-setup --remove NAME)");
  EXPECT_NE(config_.Identity("org.example"), nullptr);

  ASSERT_TRUE(config_.RemoveIdentity("shop.example").has_value());
  EXPECT_EQ(config_.Identity("shop.example"), nullptr);

  // Removing the same id a second time is an error, not a silent success, and so is an empty id.
  for (const char* id : {"shop.example", ""}) {
    auto gone = config_.RemoveIdentity(id);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().Text(), "no identity " + text::Quote(id) + " in config.json");
  }
}

TEST_F(IdentitiesTest, NewIdentityID) {
  // Text is lower-cased, inner dots stay, and other characters become dashes that are trimmed at
  // both ends. Runs are not always folded: "a__b" keeps two dashes, yet the two-byte "ü" gives
  // one. When nothing is left the id is "identity", and a taken id gets a number, so
  // ".Shop.Example." becomes "shop.example-2".
  const struct {
    std::string_view base, want;
  } kCases[] = {
      {"  Acme Corp!  ", "acme-corp"},
      {"Müller GmbH", "m-ller-gmbh"},
      {"--..--", "identity"},
      {"", "identity"},
      {"a__b", "a--b"},
      {".Shop.Example.", "shop.example-2"},
      {"\xFF" "x", "x"},
  };
  config_.identities["shop.example"] = Business("s");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(config_.NewIdentityID(c.base), c.want);
  }
  // Numbering goes on past taken suffixes: the plain id and "-2" are both in use, so "-3" is the
  // first free one.
  config_.identities["acme-corp"] = Business("a");
  config_.identities["acme-corp-2"] = Business("a");
  EXPECT_EQ(config_.NewIdentityID("Acme Corp"), "acme-corp-3");
  EXPECT_EQ(Config{}.NewIdentityID("Acme Corp"), "acme-corp");
}

TEST(DIDWebHostTest, Hosts) {
  // The host ends at the next colon and is lower-cased, but its percent escape is kept, so
  // "%3A8443" becomes "%3a8443" rather than a port. The "did:web:" prefix is matched with its
  // case. Without a usable host, IdentityIDForDID falls back to "business".
  const struct {
    std::string_view did, host, id;
  } kCases[] = {
      {"did:web:Example.COM:public:sales", "example.com", "example.com"},
      {"did:web:registry.test%3A8443", "registry.test%3a8443", "registry.test%3a8443"},
      {"did:web:host:8443", "host", "host"},
      {"did:key:z6Mk", "", "business"},
      {"did:web:", "", "business"},
      {"did:web", "", "business"},
      {"", "", "business"},
      {"DID:web:x", "", "business"},
      // What could leave the identities folder is no host.
      {"did:web:..", "", "business"},
      {"did:web:a/b", "", "business"},
      {"did:web:a\\b", "", "business"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(DIDWebHost(c.did), c.host);
    EXPECT_EQ(IdentityIDForDID(c.did), c.id);
  }
}

TEST(ManagedTrustRegistriesTest, MergeKeepsTheUsersAndOtherIdentitiesEntries) {
  Config config;
  // One entry for each owner: y has no identity and so is the user's, z is managed by A, and w by
  // B.
  config.trust_registries = {
      {.did = "did:web:y.test", .name = "mine"},
      {.did = "did:web:z.test", .identity = "A"},
      {.did = "did:web:w.test", .name = "W", .identity = "B"},
  };
  // A offers x and y but no longer z. So x is added and z removed, while the offer for y is
  // dropped because the user's entry for that DID wins; it appears in none of the counts.
  RegistryMergeCounts counts = config.SetManagedTrustRegistries(
      "A", {{.did = "did:web:x.test", .name = "X", .endpoint = "https://x.test", .query_token = "qx"},
            {.did = "did:web:y.test", .name = "Y"}});
  EXPECT_EQ(counts, (RegistryMergeCounts{.added = 1, .updated = 0, .removed = 1}));
  // Kept entries hold their order and new ones go to the end, stamped with the offering identity.
  EXPECT_EQ(config.trust_registries,
            (std::vector<TrustRegistryRef>{
                {.did = "did:web:y.test", .name = "mine"},
                {.did = "did:web:w.test", .name = "W", .identity = "B"},
                {.did = "did:web:x.test", .name = "X", .endpoint = "https://x.test", .query_token = "qx", .identity = "A"},
            }));
  EXPECT_EQ(config.ManagedTrustRegistry("did:web:x.test"), "A");
  EXPECT_EQ(config.ManagedTrustRegistry("did:web:y.test"), "");
  EXPECT_EQ(config.ManagedTrustRegistry("did:web:none"), "");
}

TEST(ManagedTrustRegistriesTest, UpdatesInPlaceAndReenables) {
  Config config;
  config.trust_registries = {
      {.did = "did:web:x.test", .name = "old", .disabled = true, .identity = "A"},
      {.did = "did:web:v.test", .name = "V", .identity = "A"},
      {.did = "did:web:u.test", .name = "U"},
  };
  // x is offered twice: the last offer wins, it keeps its place and it counts as one update, which
  // also clears its disabled flag. The empty DID is skipped and v, being unchanged, is not
  // counted. For n, the offer's own disabled flag and identity are ignored: it is stored enabled
  // and under A.
  RegistryMergeCounts counts = config.SetManagedTrustRegistries(
      "A", {{.did = "did:web:x.test", .name = "first"},
            {.did = ""},
            {.did = "did:web:v.test", .name = "V"},
            {.did = "did:web:x.test", .name = "new", .endpoint = "https://x", .query_token = "t"},
            {.did = "did:web:n.test", .name = "N", .disabled = true, .identity = "other"}});
  EXPECT_EQ(counts, (RegistryMergeCounts{.added = 1, .updated = 1, .removed = 0}));
  EXPECT_EQ(config.trust_registries,
            (std::vector<TrustRegistryRef>{
                {.did = "did:web:x.test", .name = "new", .endpoint = "https://x", .query_token = "t", .identity = "A"},
                {.did = "did:web:v.test", .name = "V", .identity = "A"},
                {.did = "did:web:u.test", .name = "U"},
                {.did = "did:web:n.test", .name = "N", .identity = "A"},
            }));
  // An empty offer removes what A manages and nothing else; no id does nothing.
  EXPECT_EQ(config.SetManagedTrustRegistries("", {}), RegistryMergeCounts{});
  // x, v and n carry identity A and go; u has no identity and stays.
  EXPECT_EQ(config.SetManagedTrustRegistries("A", {}), (RegistryMergeCounts{.removed = 3}));
  EXPECT_EQ(config.trust_registries, (std::vector<TrustRegistryRef>{{.did = "did:web:u.test", .name = "U"}}));
}

TEST(ResolveEndpointTest, EndpointsAndDIDs) {
  const struct {
    std::string_view name;
    TrustRegistryRef ref;
    std::string_view want;
  } kCases[] = {
      {"port and path", {.did = "did:web:registry.test%3A8443:tr"}, "https://registry.test:8443/tr"},
      {"endpoint wins", {.did = "did:web:a.test", .endpoint = "https://r.test/q//"}, "https://r.test/q"},
      {"host alone", {.did = "did:web:a.test"}, "https://a.test"},
      {"several segments", {.did = "did:web:a.test:x:y:"}, "https://a.test/x/y"},
      {"not did:web", {.did = "did:key:z6Mk"}, ""},
      {"nothing", {}, ""},
      // A DID may come from a remote service, and the query token goes to the host it names.
      {"empty host", {.did = "did:web::tr"}, ""},
      {"user info", {.did = "did:web:evil.test@registry.test"}, ""},
      {"slash", {.did = "did:web:evil.test%2F/x"}, ""},
      {"path in host", {.did = "did:web:evil.test/x"}, ""},
      {"query", {.did = "did:web:evil.test?x"}, ""},
      {"fragment", {.did = "did:web:evil.test#x"}, ""},
      {"back-slash", {.did = "did:web:evil.test\\registry.test"}, ""},
      {"blank", {.did = "did:web:evil.test registry.test"}, ""},
      {"control character", {.did = "did:web:registry.test\r\nX: y"}, ""},
      {"control character in a segment", {.did = "did:web:registry.test:a\tb"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ref.ResolveEndpoint(), c.want);
  }
}

}  // namespace
}  // namespace quorvane::config
