/*
 * Pins how a Config resolves its TSA section into effective values: the authorities with their
 * DIDs, the mode, the timeout, the drift limit and the trusted DIDs. The tests build a Config,
 * mostly through WithTSA, and compare what its getters return with the expected values, often in
 * tables of named cases. Expected default endpoints are put together from the build constants, so
 * they follow a change of host there. DIDWebForURL is tested by itself at the end, because derived
 * DIDs take their form from the same rules.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "internal/config/config.h"
#include "test/scoped_env.h"

namespace quorvane::config {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

const std::string kProdEndpoint = "https://" + std::string(build::kProdTSAHost) + "/timestamp";
const std::string kDevEndpoint = "https://" + std::string(build::kDevTSAHost) + "/timestamp";
const std::string kProdDID(build::kProdTSADID);

// An empty `environment` stands for none recorded, and everything else in the Config keeps its
// default.
Config WithTSA(TSAConfig tsa, std::string environment = "") {
  Config config;
  config.tsa = std::move(tsa);
  config.environment = std::move(environment);
  return config;
}

// The production host and the production DID are separate build constants; the last check fails
// when one is changed without the other.
TEST(TSASettingsTest, BuiltInDIDIsTheProductionAuthoritysHost) {
  EXPECT_EQ(DefaultTSAEndpointFor(Environment::Prod()), kProdEndpoint);
  EXPECT_EQ(DefaultTSAEndpointFor(Environment::Dev()), kDevEndpoint);
  EXPECT_EQ(DIDWebForURL(kProdEndpoint), kProdDID);
}

// An empty Config still yields one authority. The variable is set to dev so that a getter
// consulting it would return the dev endpoint and fail here.
TEST(TSASettingsTest, DefaultsWithoutSection) {
  test::ScopedEnv variable("QUORVANE_ENV", "dev");  // plays no part
  Config config;
  EXPECT_THAT(config.TSAAuthorities(), ElementsAre(TSAAuthority{kProdEndpoint, kProdDID, false}));
  EXPECT_EQ(config.TSAMode(), "best-effort");
  EXPECT_EQ(config.TSATimeout(), 10s);
  EXPECT_EQ(config.TSAMaxDrift(), 60s);
  EXPECT_THAT(config.TrustedTSAs(), ElementsAre(kProdDID));
}

// The recorded name is trimmed and matched in any case, and one that cannot be parsed falls back
// to production instead of failing.
TEST(TSASettingsTest, DefaultEndpointFollowsTheRecordedEnvironment) {
  const struct {
    std::string_view name;
    Config config;
    std::string want;
  } kCases[] = {
      {"dev recorded", WithTSA({}, "dev"), kDevEndpoint},
      {"dev written loosely", WithTSA({}, " Development"), kDevEndpoint},
      {"prod recorded", WithTSA({}, "prod"), kProdEndpoint},
      {"unparsable", WithTSA({}, "staging"), kProdEndpoint},
      {"implied by an identity", [] {
         // The environment stays empty here, so the dev API host of the identity is the only thing
         // that can lead to the dev endpoint.
         Config c;
         c.identities["a"] = Identity{.api_url = "https://" + std::string(build::kDevAPIHost)};
         return c;
       }(),
       kDevEndpoint},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.DefaultTSAEndpoint(), c.want);
  }
  // The DID derived from the dev default comes first, and the production DID remains trusted
  // beside it.
  Config dev = WithTSA({}, "dev");
  EXPECT_THAT(dev.TrustedTSAs(), ElementsAre(DIDWebForURL(kDevEndpoint), kProdDID));
}

// A listed entry with a blank endpoint is dropped along with its DID and flag; when none is left,
// the single endpoint and DID are used, and a missing endpoint there becomes the production one.
// An explicit DID wins over the derived one. An endpoint without a host is kept as written, with
// an empty DID.
TEST(TSASettingsTest, Authorities) {
  const struct {
    std::string_view name;
    TSAConfig tsa;
    std::vector<TSAAuthority> want;
  } kCases[] = {
      {"trimmed, DIDs derived",
       {.authorities = {{" https://a.example/ts ", " ", true}, {"https://B.example:8443/x", "did:web:own", false}}},
       {{"https://a.example/ts", "did:web:a.example", true}, {"https://B.example:8443/x", "did:web:own", false}}},
      {"blank endpoints count as none",
       {.endpoint = " https://single.example/t ", .authorities = {{" ", "did:web:x", true}, {"", "", false}}},
       {{"https://single.example/t", "did:web:single.example", false}}},
      {"single pair with its DID", {.endpoint = "https://s.example", .did = " did:web:s "}, {{"https://s.example", "did:web:s", false}}},
      {"only a DID", {.did = "did:web:s"}, {{kProdEndpoint, "did:web:s", false}}},
      {"port in the DID", {.authorities = {{"https://t.example:8443/timestamp", "", false}}},
       {{"https://t.example:8443/timestamp", "did:web:t.example%3A8443", false}}},
      {"endpoint without scheme and host", {.authorities = {{"tsa.example/timestamp", "", true}}},
       {{"tsa.example/timestamp", "", true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithTSA(c.tsa).TSAAuthorities(), c.want);
  }
}

TEST(TSASettingsTest, ModeTimeoutAndDrift) {
  const struct {
    std::string_view mode, want;
  } kModes[] = {{" Required ", "required"}, {"OFF", "off"}, {"strict", "best-effort"}, {"", "best-effort"},
                {"best-effort", "best-effort"}};
  // Blanks and case are ignored; an unknown word such as "strict" gives "best-effort", not an
  // error.
  for (const auto& c : kModes) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(WithTSA({.mode = std::string(c.mode)}).TSAMode(), c.want);
  }
  // Zero and negative numbers count as unset and give the defaults, while 1 is kept as it is.
  EXPECT_EQ(WithTSA({.timeout_ms = 1}).TSATimeout(), 1ms);
  EXPECT_EQ(WithTSA({.timeout_ms = 2500}).TSATimeout(), 2500ms);
  EXPECT_EQ(WithTSA({.timeout_ms = 0}).TSATimeout(), 10s);
  EXPECT_EQ(WithTSA({.timeout_ms = -5}).TSATimeout(), 10s);
  EXPECT_EQ(WithTSA({.max_drift_seconds = 1}).TSAMaxDrift(), 1s);
  EXPECT_EQ(WithTSA({.max_drift_seconds = 0}).TSAMaxDrift(), 60s);
  EXPECT_EQ(WithTSA({.max_drift_seconds = -1}).TSAMaxDrift(), 60s);
}

// The authorities' DIDs come first, then the listed ones, and a repeat keeps its first place. The
// second authority repeats did:web:a.example once trimmed, and the third has no host and so adds
// nothing. Mode "off" does not empty the list.
TEST(TSASettingsTest, TrustedTSAsAreDistinctAndOrdered) {
  Config config = WithTSA({.authorities = {{"https://a.example", "", false}, {"https://b.example", " did:web:a.example ", false},
                                           {"c.example/x", "", false}},
                           .mode = "off",
                           .trusted_dids = {"did:web:a.example", " ", kProdDID, " did:web:old ", "did:web:old", ""}});
  EXPECT_THAT(config.TrustedTSAs(), ElementsAre("did:web:a.example", kProdDID, "did:web:old"));
}

// Only the host and port reach the DID: the host in lower case, each colon as %3A, even one with
// no port after it. A missing scheme is fine as long as "//" introduces a host. The result is
// empty when there is no host or the URL is malformed anywhere, as with the bad escape %zz in a
// path.
TEST(DIDWebForURLTest, Hosts) {
  const struct {
    std::string_view url, want;
  } kCases[] = {
      {"https://TSA.Example/timestamp", "did:web:tsa.example"},
      {"  https://tsa.example:8443/t?x=1#f ", "did:web:tsa.example%3A8443"},
      {"http://user:pw@tsa.example/", "did:web:tsa.example"},
      {"//tsa.example/x", "did:web:tsa.example"},
      {"https://[::1]:8080/", "did:web:[%3A%3A1]%3A8080"},
      {"https://tsa.example:/", "did:web:tsa.example%3A"},
      {"tsa.example/timestamp", ""},
      {"tsa.example:8443", ""},
      {"https:///x", ""},
      {"mailto:a@b", ""},
      {"", ""},
      {"https://tsa.example:port/", ""},
      {"https://tsa example/", ""},
      {"https://tsa.example/\x01", ""},
      {"https://tsa%41.example/", ""},
      {"https://tsa.example/%zz", ""},
      {"://tsa.example", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(DIDWebForURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace quorvane::config
