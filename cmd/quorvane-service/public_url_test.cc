/*
 * Runs the address rules at three levels: single addresses in text, a policy with exempt peers,
 * and whole URLs. The tables pair an input with the expected verdict, and a trace names the row
 * that failed. The tests with exempt peers set the environment variable before they call
 * FromEnvironment, because the policy takes its peers from there. Rows that get as far as the
 * address check use IP literals or localhost, so no outside name has to resolve.
 */
#include "cmd/quorvane-service/public_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/scoped_env.h"

namespace quorvane::service {
namespace {

using ::testing::StartsWith;

TEST(PublicAddressTest, OnlyAddressesOfThePublicInternetPass) {
  const struct {
    std::string_view ip;
    bool is_public;
  } kCases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"172.32.0.1", true},   // just past 172.16/12
      {"100.128.0.1", true},  // just past 100.64/10
      {"2606:4700:4700::1111", true},
      {"64:ff9b::808:808", true},  // NAT64 of 8.8.8.8
      {"2002:808:808::1", true},   // 6to4 of 8.8.8.8
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},  // link-local, cloud metadata
      {"100.64.0.1", false},
      {"192.0.0.8", false},
      {"198.18.0.1", false},
      {"224.0.0.1", false},  // link-local multicast
      {"239.1.2.3", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},  // IPv4-mapped
      {"::ffff:8.8.8.8", false},    // mapped forms are refused whatever they carry
      {"::127.0.0.1", false},       // IPv4-compatible
      {"64:ff9b::7f00:1", false},   // NAT64 of 127.0.0.1
      {"64:ff9b::a00:1", false},    // NAT64 of 10.0.0.1
      {"2002:7f00:1::1", false},    // 6to4 of 127.0.0.1
      {"2002:c0a8:101::1", false},  // 6to4 of 192.168.1.1
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    // The assertion prints only two booleans, so the trace has to supply the address.
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsPublicIP(c.ip), c.is_public);
  }
}

TEST(AddressPolicyTest, ExemptsExactlyTheNamedPeers) {
  // The entry that does not parse stands in the middle, so the rows for [::1]:9443 also show that
  // reading goes on after it.
  test::ScopedEnv allow(std::string(kFetchAllowPeersVariable).c_str(), "127.0.0.1:8443, bad,[::1]:9443,10.0.0.1:0");
  const AddressPolicy policy = AddressPolicy::FromEnvironment();
  const struct {
    std::string_view ip;
    int port;
    bool allowed;
  } kCases[] = {
      {"127.0.0.1", 8443, true},  {"::ffff:127.0.0.1", 8443, true},  // the same peer over IPv6
      {"127.0.0.1", 8444, false}, {"127.0.0.2", 8443, false},       {"::1", 9443, true},
      {"::1", 8443, false},       {"10.0.0.1", 443, false},  // port 0 names no peer
      {"8.8.8.8", 443, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    EXPECT_EQ(policy.AllowsIP(c.ip, c.port), c.allowed);
  }
  // The variable is still set here, which shows that PublicOnly takes no peers from it.
  EXPECT_FALSE(AddressPolicy::PublicOnly().AllowsIP("127.0.0.1", 8443));
}

// The scheme is reported in lower case, and a file URL without a host fails as an invalid URL
// before its scheme is judged.
TEST(ValidatePublicURLTest, RefusesWhatWouldReachThisMachineOrItsNetworks) {
  const struct {
    std::string_view url;
    std::string_view want;  // empty: accepted
  } kCases[] = {
      {"https://8.8.8.8/", ""},
      {"http://[2606:4700:4700::1111]:8080", ""},
      {"ftp://example.com/did.json", "unsupported scheme: ftp"},
      {"GOPHER://example.com/1", "unsupported scheme: gopher"},
      {"file:///etc/passwd", "invalid URL: "},
      {"not a url", "invalid URL: "},
      {"https://127.0.0.1:8443", "URL resolves to non-public IP: 127.0.0.1"},
      {"https://localhost/", "URL resolves to non-public IP: "},
      {"https://10.1.2.3/", "URL resolves to non-public IP: 10.1.2.3"},
      {"https://192.168.0.10/.well-known/did.json", "URL resolves to non-public IP: 192.168.0.10"},
      {"https://0.0.0.0/", "URL resolves to non-public IP: 0.0.0.0"},
      {"https://[::]/", "URL resolves to non-public IP: ::"},
      {"https://[::1]:8443/", "URL resolves to non-public IP: ::1"},
      {"https://[::ffff:127.0.0.1]/", "URL resolves to non-public IP: ::ffff:127.0.0.1"},
      {"https://[fd00::1]/", "URL resolves to non-public IP: fd00::1"},
      {"https://169.254.169.254/latest/meta-data", "URL resolves to non-public IP: 169.254.169.254"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = ValidatePublicURL(c.url, AddressPolicy::PublicOnly());
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      // Stops the whole test, not just this row, since error() may be read only when there is an
      // error.
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    }
  }
}

TEST(ValidatePublicURLTest, AnExemptPeerPassesOnItsOwnPortOnly) {
  test::ScopedEnv allow(std::string(kFetchAllowPeersVariable).c_str(), "127.0.0.1:8443");
  const AddressPolicy policy = AddressPolicy::FromEnvironment();
  EXPECT_TRUE(ValidatePublicURL("https://127.0.0.1:8443/", policy).has_value());
  auto other = ValidatePublicURL("https://127.0.0.1:9443/", policy);
  ASSERT_FALSE(other.has_value());
  // The message names the address without its port, even when only the port made the difference.
  EXPECT_EQ(other.error().Text(), "URL resolves to non-public IP: 127.0.0.1");
}

}  // namespace
}  // namespace quorvane::service
