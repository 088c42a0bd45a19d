/*
 * Checks which key FetchDNSSECAnchor turns into an anchor, which resolvers it asks and in what
 * order, and how it fails. One group of tests asks a real Knot server with a signed and an
 * unsigned zone, the other asks scripted DnsDouble servers whose replies each test sets. Expected
 * anchors come from an independent source, either Knot's own DS report or ldns through ExpectedDS.
 * The doubles record their queries, and those counts show how far a search went.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/dns_records.h"
#include "platform/dns/ldns_handles.h"
#include "platform/dns/rdata.h"
#include "test/dns_double.h"
#include "test/knot_harness.h"
#include "test/temp_dir.h"

namespace quorvane::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Behaviour = test::DnsDouble::Behaviour;

// In a DNSKEY line the first number after the type is the flags field: 256 marks a zone key, and
// 257 adds the bit of a key signing key.
const std::string kZSK = "example.test. 300 IN DNSKEY 256 3 15 Z/N+9RE5g/7LpA+i3w108aOrsTeYOyBj4UTKnp3Z4cQ=";
const std::string kKSK = "example.test. 300 IN DNSKEY 257 3 15 +e8sXpkj310SkqFEpfnq/gPmZR1tA5joOen6t2kxjn4=";
const std::string kKSK2 = "example.test. 300 IN DNSKEY 257 3 15 AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The key bytes of kKSK2 with the revoke bit added: 257 + 128 = 385. The key signing bit is still
// set, so a check of that bit alone would wrongly accept this key.
const std::string kRevoked = "example.test. 300 IN DNSKEY 385 3 15 AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// ExpectedDS has ldns derive the DS of a DNSKEY line on its own, as a second opinion.
didcore::DNSSecAnchor ExpectedDS(const std::string& line) {
  // Starts as null, so that a line that does not parse leads through a null key and a null DS to
  // the ADD_FAILURE below instead of a crash.
  ldns_rr* raw = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&raw, line.c_str(), 300, nullptr, nullptr), LDNS_STATUS_OK);
  dnsclient::LdnsRr key(raw);
  dnsclient::LdnsRr ds(key ? ldns_key_rr2ds(key.get(), LDNS_SHA256) : nullptr);
  didcore::DNSSecAnchor out;
  if (!ds) {
    ADD_FAILURE() << "ldns cannot make a DS of " << line;
    return out;
  }
  // The fields of a DS record come in a fixed order: key tag, algorithm, digest type, digest. The
  // conversion turns the tag from network byte order into a host number.
  out.key_tag = ldns_rdf2native_int16(ldns_rr_rdf(ds.get(), 0));
  out.algorithm = ldns_rdf2native_int8(ldns_rr_rdf(ds.get(), 1));
  out.digest_type = ldns_rdf2native_int8(ldns_rr_rdf(ds.get(), 2));
  const ldns_rdf* digest = ldns_rr_rdf(ds.get(), 3);
  // Anchors hold the digest as upper-case hex, so the 32 bytes of SHA-256 become 64 characters
  // here.
  out.digest = dnsclient::UpperHex(
      std::vector<std::uint8_t>(ldns_rdf_data(digest), ldns_rdf_data(digest) + ldns_rdf_size(digest)));
  return out;
}

void ExpectSame(const didcore::DNSSecAnchor& got, const didcore::DNSSecAnchor& want) {
  EXPECT_EQ(got.key_tag, want.key_tag);
  EXPECT_EQ(got.algorithm, want.algorithm);
  EXPECT_EQ(got.digest_type, want.digest_type);
  EXPECT_EQ(got.digest, want.digest);
}

// The short timeout keeps tests with a silent server quick. With an empty system address the
// resolver comes from the resolv.conf that the test names in the options.
AnchorOptions Only(std::string system, std::vector<std::string> publics = {}) {
  AnchorOptions o;
  o.system_resolver = std::move(system);
  o.public_resolvers = std::move(publics);
  o.timeout = 300ms;
  return o;
}

// One server is started for the whole suite and shared by its tests, so a test must not change its
// zones.
class KnotAnchorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = test::KnotServer::Start({{"signed.test", {"www IN A 127.0.0.1"}, true}, {"plain.test", {}, false}});
    ASSERT_TRUE(started.has_value()) << started.error();
    // The static raw pointer takes over ownership from the smart pointer, and TearDownTestSuite
    // must delete the server.
    knot_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }
  // Stops a test before it uses knot_ when the server did not start.
  void SetUp() override { ASSERT_NE(knot_, nullptr); }
  // Names the same server four times, once as system resolver and three times as public one, and
  // allows it more time than the doubles get.
  static AnchorOptions AllKnot() {
    AnchorOptions o = Only(knot_->Address(), {knot_->Address(), knot_->Address(), knot_->Address()});
    o.timeout = 2s;
    return o;
  }
  static inline test::KnotServer* knot_ = nullptr;
};

TEST_F(KnotAnchorTest, AnchorIsTheDSKnotReports) {
  auto want = knot_->DS("signed.test");
  ASSERT_TRUE(want.has_value()) << want.error();
  // Knot may report several DS records for a key, one for each digest type. Type 2 is SHA-256, the
  // one an anchor uses, so that record is picked out.
  const test::KnotDS* sha256 = nullptr;
  for (const auto& ds : *want) {
    if (ds.digest_type == 2) {
      sha256 = &ds;
    }
  }
  ASSERT_NE(sha256, nullptr);
  // A domain must give the same anchor with and without the final dot.
  for (std::string_view domain : {"signed.test", "signed.test."}) {
    SCOPED_TRACE(domain);
    auto got = FetchDNSSECAnchor(domain, AllKnot());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->key_tag, sha256->key_tag);
    EXPECT_EQ(got->algorithm, sha256->algorithm);
    EXPECT_EQ(got->digest_type, 2);
    EXPECT_EQ(got->digest, sha256->digest);
  }
}

TEST_F(KnotAnchorTest, UnsignedZoneNamesTheDomain) {
  auto got = FetchDNSSECAnchor("plain.test", AllKnot());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "could not fetch DNSSEC anchor for plain.test \xE2\x80\x94 no KSK DNSKEY found");
  const auto* attempts = errors::Find<AnchorAttempts>(got.error());
  ASSERT_NE(attempts, nullptr);
  // One system and three public resolvers make four attempts: an address that was already asked is
  // asked again, not dropped as a duplicate.
  EXPECT_EQ(attempts->outcomes.size(), 4u);
}

TEST_F(KnotAnchorTest, SilentAndRefusingResolversOnlyMoveTheSearchOn) {
  test::DnsDouble silent;
  silent.SetReply({.behaviour = Behaviour::kSilent});
  test::DnsDouble refusing;
  // The refusal carries a key signing key on purpose. If the response code were ignored, the
  // anchor would be made from kKSK2 and the key tag check would fail.
  refusing.SetReply({.rcode = dnsclient::kRcodeRefused, .records = {kKSK2}});
  AnchorOptions o = Only(silent.Address(), {refusing.Address(), knot_->Address()});
  auto got = FetchDNSSECAnchor("signed.test", o);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto want = knot_->DS("signed.test");
  ASSERT_TRUE(want.has_value());
  // The key tag belongs to the key and not to the digest, so the first DS will do, whatever its
  // digest type.
  EXPECT_EQ(got->key_tag, want->front().key_tag);
  EXPECT_EQ(silent.Queries().size(), 1u);
  EXPECT_EQ(refusing.Queries().size(), 1u);
}

TEST_F(KnotAnchorTest, FirstResolverIsAskedBeforeTheSystemResolver) {
  test::DnsDouble system;
  system.SetReply({.behaviour = Behaviour::kSilent});
  AnchorOptions o = Only(system.Address());
  o.first_resolver = knot_->Address();
  auto got = FetchDNSSECAnchor("signed.test", o);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(system.Queries().empty());

  // When the first one has no anchor the usual resolvers still follow.
  o.first_resolver = system.Address();
  o.system_resolver = knot_->Address();
  got = FetchDNSSECAnchor("signed.test", o);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(system.Queries().size(), 1u);
}

// The system resolver from resolv.conf, which names no port: knot must sit on port 53 of its own address.
TEST_F(KnotAnchorTest, SystemResolverFromResolvConf) {
  // Port 53 normally needs special rights and may be taken, so a failed start skips the test
  // instead of failing it.
  auto on53 = test::KnotServer::Start({{"signed.test", {}, true}}, {.port = 53});
  if (!on53) {
    GTEST_SKIP() << "port 53 cannot be bound here: " << on53.error().substr(0, 200);
  }
  test::TempDir dir;
  AnchorOptions o = Only("");
  o.resolv_conf = dir.Write("resolv.conf", "search test\nnameserver " + (*on53)->Host() + "\n");
  auto got = FetchDNSSECAnchor("signed.test", o);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto want = (*on53)->DS("signed.test");
  ASSERT_TRUE(want.has_value()) << want.error();
  EXPECT_EQ(got->key_tag, want->front().key_tag);
}

TEST(AnchorTest, AsksForDNSKEYWithDNSSECOK) {
  test::DnsDouble server;
  // The reply holds a usable key, so the search ends with the first server and exactly one query
  // can be examined.
  server.SetReply({.records = {kKSK}});
  ASSERT_TRUE(FetchDNSSECAnchor("example.test", Only(server.Address())).has_value());
  auto seen = server.Queries();
  ASSERT_EQ(seen.size(), 1u);
  // The domain was given without a final dot but must be asked as a full name with one.
  EXPECT_EQ(seen[0].name, "example.test.");
  EXPECT_EQ(seen[0].type, dnsclient::kTypeDNSKEY);
  EXPECT_TRUE(seen[0].recursion_desired);
  EXPECT_TRUE(seen[0].edns);
  EXPECT_TRUE(seen[0].dnssec_ok);
  EXPECT_EQ(seen[0].udp_payload, 4096);
}

TEST(AnchorTest, PicksTheFirstKeySigningKey) {
  // The two orders of kKSK and kKSK2 show that position in the answer decides, not anything in the
  // keys. The last case puts another record type first, which must be passed over.
  const struct {
    std::string_view name;
    std::vector<std::string> records;
    std::string want;
  } kCases[] = {
      {"ZSK before KSK", {kZSK, kKSK}, kKSK},
      {"two KSKs", {kKSK, kKSK2}, kKSK},
      {"two KSKs the other way", {kKSK2, kKSK}, kKSK2},
      {"a revoked KSK (flags 385) is not one", {kRevoked, kKSK}, kKSK},
      {"after another type", {"example.test. 300 IN TXT \"x\"", kKSK}, kKSK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::DnsDouble server;
    server.SetReply({.records = c.records});
    auto got = FetchDNSSECAnchor("example.test", Only(server.Address()));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ExpectSame(*got, ExpectedDS(c.want));
  }
}

TEST(AnchorTest, TruncatedDNSKEYAnswerIsReadOverTCP) {
  test::DnsDouble server;
  server.SetReply({.behaviour = Behaviour::kTruncate, .records = {kZSK, kKSK}});
  auto got = FetchDNSSECAnchor("example.test", Only(server.Address()));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ExpectSame(*got, ExpectedDS(kKSK));
  auto seen = server.Queries();
  // The first query gets the truncated reply; the second repeats it over TCP, where the whole key
  // set arrives.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].tcp);
}

TEST(AnchorTest, UnreadableResolvConfFallsBackToTheFirstPublicResolver) {
  test::DnsDouble first;  // asked as the system's fallback and then by name, and has only a ZSK
  first.SetReply({.records = {kZSK}});
  test::DnsDouble second;
  second.SetReply({.records = {kKSK}});
  test::TempDir dir;
  // Two ways to end up without a system resolver: the file does not exist, or it exists but names
  // no server.
  for (std::string_view conf : {"", "search test\n"}) {
    SCOPED_TRACE(conf.empty() ? "no file" : "no nameserver");
    AnchorOptions o = Only("", {first.Address(), second.Address()});
    o.resolv_conf = conf.empty() ? dir.Path() / "absent" : dir.Write("resolv.conf", conf);
    // The doubles keep counting across both turns of the loop, so the checks use the difference
    // from these starting values.
    const std::size_t first_before = first.Queries().size();
    const std::size_t second_before = second.Queries().size();
    auto got = FetchDNSSECAnchor("example.test", o);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ExpectSame(*got, ExpectedDS(kKSK));
    // The first public resolver is asked twice, once in place of the system resolver and once in
    // its own turn. Only then is the second one reached, and it answers at once.
    EXPECT_EQ(first.Queries().size() - first_before, 2u);
    EXPECT_EQ(second.Queries().size() - second_before, 1u);
  }
}

TEST(AnchorTest, EveryFailureKindEndsInTheOneError) {
  test::DnsDouble silent;
  silent.SetReply({.behaviour = Behaviour::kSilent});
  test::DnsDouble servfail;
  // This reply and the one to the wrong question both contain a valid key signing key, so the
  // search would succeed here if the response code or the question were not checked.
  servfail.SetReply({.rcode = dnsclient::kRcodeServFail, .records = {kKSK}});
  test::DnsDouble wrong;
  wrong.SetReply({.behaviour = Behaviour::kWrongQuestion, .records = {kKSK}});
  test::DnsDouble zsk_only;
  zsk_only.SetReply({.records = {kZSK}});
  auto got = FetchDNSSECAnchor(
      "example.test", Only(silent.Address(), {servfail.Address(), wrong.Address(), zsk_only.Address()}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "could not fetch DNSSEC anchor for example.test \xE2\x80\x94 no KSK DNSKEY found");
  const auto* attempts = errors::Find<AnchorAttempts>(got.error());
  ASSERT_NE(attempts, nullptr);
  // Outcomes are stored in the order of asking, system resolver first, so each index below matches
  // one double. The size must be checked before indexing.
  ASSERT_EQ(attempts->outcomes.size(), 4u);
  EXPECT_THAT(attempts->outcomes[0], HasSubstr("no answer from"));
  EXPECT_THAT(attempts->outcomes[1], HasSubstr("answered SERVFAIL"));
  EXPECT_THAT(attempts->outcomes[2], HasSubstr("did not answer the question"));
  EXPECT_THAT(attempts->outcomes[3], HasSubstr("no KSK DNSKEY"));
}

}  // namespace
}  // namespace quorvane::setup
