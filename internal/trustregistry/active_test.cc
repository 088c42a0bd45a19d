// Which configured registries a verification asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace quorvane::config {
namespace {

// Keeps order and duplicates, so a comparison with the result checks the order of the entries too.
std::vector<std::string> Dids(const std::vector<TrustRegistryRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    out.push_back(r.did);
  }
  return out;
}

// Seven entries go in and three come out: a disabled entry is dropped even with an endpoint, and a
// did:key entry stays only if it has one.
TEST(ActiveTrustRegistriesTest, SkipsDisabledAndUnresolvable) {
  Config config;
  config.trust_registries = {
      {.did = "did:web:b.test", .name = "B"},
      {.did = "did:web:disabled.test", .disabled = true},
      {.did = "did:key:z6MkNoEndpoint"},
      {.did = "did:key:z6MkWithEndpoint", .endpoint = "https://r.test/q"},
      {.did = "did:web:evil.test@registry.test"},  // a host the token must not go to
      {.did = "did:web:a.test", .query_token = "t", .identity = "acme.test"},
      {.did = "did:web:disabled2.test", .endpoint = "https://r2.test", .disabled = true},
  };
  // The configured order holds, so B comes before A and nothing is sorted by name.
  auto active = config.ActiveTrustRegistries();
  EXPECT_THAT(Dids(active), ::testing::ElementsAre("did:web:b.test", "did:key:z6MkWithEndpoint", "did:web:a.test"));
  EXPECT_EQ(active[2], config.trust_registries[5]);  // whole entries, unchanged
  // With nothing configured the list is empty.
  EXPECT_TRUE(Config{}.ActiveTrustRegistries().empty());
}

}  // namespace
}  // namespace quorvane::config
