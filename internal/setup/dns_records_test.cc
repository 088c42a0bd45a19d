#include "internal/setup/dns_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/dns/check.h"
#include "internal/dns/key_text.h"
#include "test/knot_harness.h"

namespace quorvane::setup {
namespace {

using namespace std::chrono_literals;

// The bytes rise from 0xA0 to 0xBF, so a swapped, dropped or repeated byte shows up in the hex
// text.
std::vector<std::uint8_t> FixedKey() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return key;
}

// getline drops the newline and yields no empty entry after a final one, so text with 13 newlines
// at its line ends gives 13 entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

TEST(BuildDNSRecordsTest, ByteExactForAFixedDomainDIDAndKey) {
  auto key = dns::PubKeyDERHex(FixedKey());
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  // The offset and the fraction are both there to be lost: 05:06:07.89 at +01:00 must come out as
  // 04:06:07Z.
  auto at = text::ParseRFC3339("2025-03-04T05:06:07.89+01:00");
  ASSERT_TRUE(at.has_value());
  const std::string got = BuildDNSRecordsAt("example.com", "did:web:example.com", *key, *at);
  const std::string want =
      "# Quorvane DNS Records for example.com\n"
      "# Generated: 2025-03-04T04:06:07Z\n"
      "#\n"
      "# Add these records to your DNS zone:\n"
      "#\n"
      "# URI record \xE2\x80\x94 maps _did.example.com to the DID\n"
      "_did.example.com. IN URI 1 0 \"did:web:example.com\"\n"
      "#\n"
      "# TLSA record \xE2\x80\x94 binds the #active public key to DNS\n"
      "_did.example.com. IN TLSA 3 1 0 302A300506032B6570032100"
      "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF\n"
      "#\n"
      "# These records enable HIGH assurance verification.\n"
      "# Add a Trust Registry service to enable MAXIMUM assurance.\n";
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 13);
}

TEST(BuildDNSRecordsTest, DomainIsWrittenAsGiven) {
  const std::string got = BuildDNSRecords("example.com.", "did:web:example.com", "AB");
  auto lines = Lines(got);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "# Quorvane DNS Records for example.com.");
  EXPECT_EQ(lines[6], "_did.example.com.. IN URI 1 0 \"did:web:example.com\"");
  EXPECT_EQ(lines[9], "_did.example.com.. IN TLSA 3 1 0 AB");
  for (std::size_t i : {2u, 4u, 7u, 10u}) {
    EXPECT_EQ(lines[i], "#") << "line " << i + 1;
  }
}

TEST(BuildDNSRecordsTest, StampedNowInUTC) {
  // Cut to the whole second because the stamp is too: with a start at 10.7 s and a stamp of 10 s,
  // the comparison below would otherwise fail.
  const text::Time before = text::Time::FromUnix(text::Time::Now().Unix());
  auto lines = Lines(BuildDNSRecords("example.com", "did:web:example.com", "AB"));
  const text::Time after = text::Time::Now();
  ASSERT_EQ(lines.size(), 13u);
  ASSERT_THAT(lines[1], testing::StartsWith("# Generated: "));
  // 13 is the length of the "# Generated: " prefix, so what remains is the bare time.
  const std::string stamp = lines[1].substr(13);
  EXPECT_THAT(stamp, testing::EndsWith("Z"));
  EXPECT_EQ(stamp.size(), 20u);  // whole seconds
  auto t = text::ParseRFC3339(stamp);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_LE(before, *t);
  EXPECT_LE(*t, after);
}

// The two record lines are zone-file text: knot loads them as they are, and the checks then pass.
TEST(BuildDNSRecordsTest, RecordLinesLoadInKnotAndPassTheChecks) {
  auto key = dns::PubKeyDERHex(FixedKey());
  ASSERT_TRUE(key.has_value());
  auto lines = Lines(BuildDNSRecords("records.test", "did:web:records.test", *key));
  ASSERT_EQ(lines.size(), 13u);
  auto knot = test::KnotServer::Start({{"records.test", {lines[6], lines[9]}, false}});
  ASSERT_TRUE(knot.has_value()) << knot.error();

  dns::Options o;
  o.resolver = (*knot)->Address();
  o.timeout = 2s;
  dns::DNSCheck uri = dns::CheckURIRecordDetail("records.test", "did:web:records.test", o);
  EXPECT_EQ(uri.State(), "pass") << (uri.error ? uri.error->Text() : "");
  dns::DNSCheck tlsa = dns::CheckTLSARecordDetail("records.test", *key, o);
  EXPECT_EQ(tlsa.State(), "pass") << (tlsa.error ? tlsa.error->Text() : "");
}

}  // namespace
}  // namespace quorvane::setup
