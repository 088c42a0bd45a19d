/*
 * Runs tables of inputs through the address parser and the resolv.conf reader, the latter on files
 * written to a temporary directory. Refusals are checked by their reason and not just by the fact
 * that they fail. One test feeds the output of SystemNameServer back into ParseServerAddress,
 * since the two must agree on how an IPv6 host is written.
 */
#include "platform/dns/server_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/temp_dir.h"

namespace quorvane::dnsclient {
namespace {

using ::testing::HasSubstr;

TEST(ParseServerAddressTest, ReadsEveryForm) {
  // Rows without a port expect the default of 53. "2001:db8::53" shows that the last group of a
  // bare IPv6 address isn't taken for a port.
  const struct {
    std::string_view in;
    std::string_view host;
    std::uint16_t port;
  } kCases[] = {
      {"192.0.2.1", "192.0.2.1", 53},
      {"192.0.2.1:5353", "192.0.2.1", 5353},
      {"[2001:db8::1]:5353", "2001:db8::1", 5353},
      {"[::1]", "::1", 53},
      {"::1", "::1", 53},
      {"2001:db8::53", "2001:db8::53", 53},
      {"[fe80::1%lo]:53", "fe80::1%lo", 53},
  };
  for (const auto& c : kCases) {
    // Names the input in a failure, as the rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto got = ParseServerAddress(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ParseServerAddressTest, RefusesWhatIsNoAddress) {
  // Each row names the check that must refuse it, so an input stopped by a different one fails the
  // test.
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", "not an IP address"},
      {"dns.example", "not an IP address"},
      {"192.0.2.1:", "bad port"},
      {"192.0.2.1:0", "bad port"},
      {"192.0.2.1:70000", "bad port"},
      {"192.0.2.1:53x", "bad port"},
      {"[::1", "no closing bracket"},
      {"[::1]53", "text after the bracket"},
      {"[192.0.2.1]:53", "not an IPv6 address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseServerAddress(c.in);
    // Must be an ASSERT: reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
  }
}

TEST(JoinHostPortTest, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("192.0.2.1", 53), "192.0.2.1:53");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 53), "[2001:db8::1]:53");
}

TEST(SystemNameServerTest, FirstNameServerWithPort53) {
  test::TempDir dir;
  // The first usable entry wins, whatever its address family, and a nameserver line without an
  // address is passed over.
  const struct {
    std::string_view name;
    std::string_view text;
    std::optional<std::string> want;
  } kCases[] = {
      {"ipv4", "# comment\nsearch example\nnameserver 192.0.2.7\nnameserver 192.0.2.8\n", "192.0.2.7:53"},
      {"ipv6 first", "nameserver 2001:db8::35\nnameserver 192.0.2.8\n", "[2001:db8::35]:53"},
      {"tabs and comment lines", ";x\n\tnameserver\t192.0.2.9  # trailing\n", "192.0.2.9:53"},
      {"nameserver without address", "nameserver\nnameserver 192.0.2.10\n", "192.0.2.10:53"},
      {"none", "search example\noptions ndots:2\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = SystemNameServer(dir.Write(std::string(c.name), c.text));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // For the files that name no server the call succeeds and holds an empty optional, which is
    // not the same as an error.
    EXPECT_EQ(*got, c.want);
  }
}

// Without brackets the text would be "::1:53", itself a valid IPv6 address, and would parse as
// that other host with the default port.
TEST(SystemNameServerTest, IPv6EntryParsesBackAsIPv6) {
  test::TempDir dir;
  auto got = SystemNameServer(dir.Write("resolv.conf", "nameserver ::1\n"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  auto addr = ParseServerAddress(**got);
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(addr->host, "::1");
  EXPECT_EQ(addr->port, 53);
}

TEST(SystemNameServerTest, MissingFileIsAnError) {
  test::TempDir dir;
  auto got = SystemNameServer(dir.Path() / "absent");
  ASSERT_FALSE(got.has_value());
  // ENOENT has to come through from the failed open as the SystemError detail that PathError
  // attaches.
  EXPECT_TRUE(errors::IsNotExist(got.error()));
}

}  // namespace
}  // namespace quorvane::dnsclient
