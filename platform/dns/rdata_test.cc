/*
 * Checks the record parsers and the DS digest against records that ldns reads from zone file
 * lines. FromZoneLine fills owner, type, class and data through the same ldns calls as ParseReply
 * and leaves the TTL at zero. Data that is too short or runs over its end is written by hand as
 * octets, with the type set right so that the length check is what refuses it.
 */
#include "platform/dns/rdata.h"

#include <gtest/gtest.h>

#include "platform/dns/ldns_handles.h"

namespace quorvane::dnsclient {
namespace {

// FromZoneLine reads one record the way an answer would carry it.
Record FromZoneLine(const char* line) {
  ldns_rr* raw = nullptr;
  // 300 is the TTL for a line that names none. EXPECT_EQ lets the run go on, so a line that
  // doesn't parse gives an empty record of type 0, with the test already marked as failed.
  EXPECT_EQ(ldns_rr_new_frm_str(&raw, line, 300, nullptr, nullptr), LDNS_STATUS_OK) << line;
  LdnsRr rr(raw);
  Record r;
  if (!rr) {
    return r;
  }
  LdnsText owner(ldns_rdf2str(ldns_rr_owner(rr.get())));
  r.owner = owner.get();
  r.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr.get()));
  r.klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr.get()));
  LdnsBuffer buf(ldns_buffer_new(512));
  EXPECT_EQ(ldns_rr_rdata2buffer_wire(buf.get(), rr.get()), LDNS_STATUS_OK);
  r.rdata.assign(ldns_buffer_begin(buf.get()), ldns_buffer_begin(buf.get()) + ldns_buffer_position(buf.get()));
  return r;
}

TEST(RdataTest, URIKeepsTheTargetOctets) {
  // The quotes belong to the zone file and must not reach the target. Two different numbers show a
  // swap of priority and weight.
  auto uri = ParseURI(FromZoneLine("_did.example.test. IN URI 10 5 \"did:web:example.test\""));
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->priority, 10);
  EXPECT_EQ(uri->weight, 5);
  EXPECT_EQ(uri->target, "did:web:example.test");
}

TEST(RdataTest, TLSAFields) {
  auto tlsa = ParseTLSA(FromZoneLine("_did.example.test. IN TLSA 3 1 0 302a300506032B6570032100"));
  ASSERT_TRUE(tlsa.has_value());
  EXPECT_EQ(tlsa->usage, 3);
  EXPECT_EQ(tlsa->selector, 1);
  EXPECT_EQ(tlsa->matching_type, 0);
  // The input mixes letter cases; the output is upper case since UpperHex writes from the octets.
  EXPECT_EQ(UpperHex(tlsa->data), "302A300506032B6570032100");
}

TEST(RdataTest, WrongTypeOrShortDataGivesNone) {
  Record r = FromZoneLine("_did.example.test. IN TXT \"x\"");
  EXPECT_FALSE(ParseURI(r).has_value());
  EXPECT_FALSE(ParseTLSA(r).has_value());
  EXPECT_FALSE(ParseDNSKEY(r).has_value());
  // Three octets, one fewer than priority and weight need.
  Record short_uri{.owner = "x.", .type = kTypeURI, .rdata = {0, 1, 0}};
  EXPECT_FALSE(ParseURI(short_uri).has_value());
}

TEST(RdataTest, TXTStrings) {
  // The empty string in the middle must stay an element of its own, neither dropped nor taken as
  // the end.
  auto txt = ParseTXT(FromZoneLine("_acme-challenge.example.test. IN TXT \"one\" \"\" \"two words\""));
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(*txt, (std::vector<std::string>{"one", "", "two words"}));
  // The length octet says 5 but two octets follow: 0 + 1 + 5 = 6 is past the size of 3.
  Record overrun{.owner = "x.", .type = kTypeTXT, .rdata = {5, 'a', 'b'}};
  EXPECT_FALSE(ParseTXT(overrun).has_value());
}

TEST(RdataTest, CNAMETarget) {
  auto target = ParseCNAME(FromZoneLine("_did.example.test. IN CNAME alias.Example.test."));
  ASSERT_TRUE(target.has_value());
  // The capital E must survive, as ParseCNAME doesn't fold letter case.
  EXPECT_EQ(*target, "alias.Example.test.");
}

// The SHA-256 DS example of RFC 4509 section 2.3.
TEST(RdataTest, DSOfTheRFC4509Example) {
  Record key = FromZoneLine(
      "dskey.example.com. 86400 IN DNSKEY 256 3 5 AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/"
      "2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9Xzc"
      "nOf+EPbtG9DMBmADjFDc2w/rljwvFw==");
  EXPECT_EQ(KeyTag(key), 60485);
  // The owner is already in lower case here, so this example would not notice missing case
  // folding; the next test does.
  auto ds = SHA256DS(key);
  ASSERT_TRUE(ds.has_value()) << ds.error().Text();
  EXPECT_EQ(ds->key_tag, 60485);
  EXPECT_EQ(ds->algorithm, 5);
  EXPECT_EQ(ds->digest_type, 2);
  EXPECT_EQ(ds->digest, "D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4469DA50A");
}

// Both lines hold the same key and differ just in the spelling of the owner, so the digests can be
// compared with each other and no known value is needed.
TEST(RdataTest, DSUsesTheOwnerNameInLowerCase) {
  const char* kKey = " 86400 IN DNSKEY 257 3 15 +e8sXpkj310SkqFEpfnq/gPmZR1tA5joOen6t2kxjn4=";
  auto lower = SHA256DS(FromZoneLine((std::string("signed.test.") + kKey).c_str()));
  auto mixed = SHA256DS(FromZoneLine((std::string("SiGnEd.TeSt.") + kKey).c_str()));
  ASSERT_TRUE(lower.has_value() && mixed.has_value());
  EXPECT_EQ(lower->digest, mixed->digest);
}

// ParseDNSKEY refuses the TXT type inside SHA256DS before anything is hashed.
TEST(RdataTest, DSOfAnotherTypeFails) {
  EXPECT_FALSE(SHA256DS(FromZoneLine("x.test. IN TXT \"y\"")).has_value());
}

}  // namespace
}  // namespace quorvane::dnsclient
