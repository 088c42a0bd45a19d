// The live membership status that wallet list and join print, against the registry double.
#include "cmd/quorvane-gaiax/membership.h"

#include <gtest/gtest.h>

#include "internal/gaiax/test_support.h"
#include "test/scoped_env.h"
#include "test/testing.h"
#include "test/trust_registry_double.h"

namespace quorvane::gaiaxcli {
namespace {

constexpr std::string_view kOrg = "did:web:org.example.test";

// Each row sets just the fields its case needs and leaves the rest at their defaults, so a row
// shows which field picks the text.
TEST(StatusTextTest, ReadsTheRegistrysAnswer) {
  const struct {
    std::string_view name;
    trustregistry::AuthResult answer;
    std::string_view want;
  } kCases[] = {
      {"authorized live", {.authorized = true, .member_status = "current"}, "ACTIVE (asked live)"},
      {"authorized from the cache", {.authorized = true, .from_cache = true, .cache_age_text = "2 hours old"},
       "ACTIVE (cached 2 hours old)"},
      {"suspended", {.member_status = "entity_not_active"}, "SUSPENDED (asked live)"},
      {"no answer", {.is_error = true}, "unknown: registry unreachable"},
      {"unknown entity", {.member_status = "not_found"}, "NOT A MEMBER (asked live)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusText(c.answer), c.want);
  }
}

// Takes one membership through the states a registry can give it: unknown, not active, active,
// then past its validity, then with the registry gone. The steps build on each other and cannot be
// reordered freely.
TEST(MembershipStatusTest, AsksTheRegistryItsCredentialNames) {
  test::TempHome home;
  test::ScopedEnv quorvane_home("QUORVANE_HOME", home.Path().c_str());
  auto started = test::TrustRegistryDouble::Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  test::TrustRegistryDouble& registry = **started;
  registry.ServeSigningDocument();
  // The double answers over TLS with its own authority, which the client has to accept before any
  // answer can arrive.
  test::ScopedEnv ca("SSL_CERT_FILE", registry.CaFile().c_str());
  const text::Time now = text::Time::Now();

  auto membership = gaiax::Parse(registry.IssueMembership(kOrg));
  ASSERT_TRUE(membership.has_value()) << membership.error().Text();
  ASSERT_TRUE(MembershipClient(*membership).has_value());
  EXPECT_EQ(MembershipClient(*membership)->base_url, registry.Url());

  // No entity has been set yet, so the registry does not know the organisation although its
  // credential is valid.
  EXPECT_EQ(MembershipStatus(*membership, kOrg, now), "NOT A MEMBER (asked live)");
  registry.SetEntity(std::string(kOrg), "entity_not_active");
  EXPECT_EQ(MembershipStatus(*membership, kOrg, now), "SUSPENDED (asked live)");
  // This is the last answer the registry gives before it stops, and the cached reading further
  // down rests on it being an authorized one.
  registry.SetEntity(std::string(kOrg));
  EXPECT_EQ(MembershipStatus(*membership, kOrg, now), "ACTIVE (asked live)");
  EXPECT_EQ(registry.Requests().back().path, "/authorization");

  // Not valid: its validity says so, and no registry is asked.
  registry.ClearRequests();
  // 400 days on lies past the end of the issued membership, so the validity text is returned
  // before any client is made.
  const text::Time later = now.Add(std::chrono::hours(24 * 400));
  EXPECT_EQ(MembershipStatus(*membership, kOrg, later), "expired " + gaiax::DateText(membership->valid_until));
  EXPECT_TRUE(registry.Requests().empty());

  // A registry that is gone: the answer it gave last, from the cache.
  const std::string token = registry.IssueMembership(kOrg);
  // Destroys the double, so the token had to be issued before this line and the registry reference
  // must not be used after it.
  started->reset();
  auto cached = MembershipStatus(gaiax::Parse(token).value(), kOrg, now);
  EXPECT_TRUE(cached.starts_with("ACTIVE (cached ")) << cached;
  // With a maximum age of 0 the stored answer no longer counts, and the same question now ends in
  // the unreachable text.
  test::ScopedEnv no_cache("QUORVANE_CACHE_MAX_AGE", "0");
  EXPECT_EQ(MembershipStatus(gaiax::Parse(token).value(), kOrg, now), "unknown: registry unreachable");
}

TEST(MembershipStatusTest, ACredentialWithoutLiveStatus) {
  gaiax::testing::Issuer registry("did:web:registry.example.test");
  json::Value claims = gaiax::testing::MembershipClaims(registry.Did(), kOrg, gaiax::testing::ValidFor(10));
  // The claims are changed before Sign, so every variant below is a properly signed credential and
  // differs just in its status.
  claims.Erase("credentialStatus");
  auto plain = gaiax::Parse(registry.Sign(claims));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(MembershipStatus(*plain, kOrg, text::Time::Now()), "valid (no live status)");

  // An id alone is not enough: a status of another type is treated like none.
  claims.Set("credentialStatus", json::Value::MakeObject({{"type", json::Value::String("StatusList2021Entry")},
                                                          {"id", json::Value::String("https://r.test/status")}}));
  EXPECT_EQ(MembershipStatus(gaiax::Parse(registry.Sign(claims)).value(), kOrg, text::Time::Now()),
            "valid (no live status)");

  claims.Set("credentialStatus", json::Value::MakeObject({{"type", json::Value::String("TRQPAuthorization")},
                                                          {"id", json::Value::String("https://r.test/tr//authorization")},
                                                          {"authorization_id", json::Value::String("supplier")}}));
  // The client is built and inspected but never queried, so nothing is sent to r.test.
  auto client = MembershipClient(gaiax::Parse(registry.Sign(claims)).value());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->base_url, "https://r.test/tr");
  EXPECT_EQ(client->action, "supplier");
  EXPECT_EQ(client->timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quorvane::gaiaxcli
