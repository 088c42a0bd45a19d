// The checks against a real authoritative server: knot serving the records in zones of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dns/check.h"
#include "test/knot_harness.h"

namespace quorvane::dns {
namespace {

using namespace std::chrono_literals;

// Published by corroborated.test. wrong.test publishes kOtherKey in its place, so looking for this
// key there gives fail and not absent.
constexpr std::string_view kKnotKey = "302A300506032B6570032100D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
constexpr std::string_view kOtherKey =
    "302A300506032B65700321003D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C";

class KnotCheckTest : public ::testing::Test {
 protected:
  // One server is started for the whole suite and shared by its tests, which only read from it. A
  // failed start leaves knot_ null, and SetUp checks for that before a test body uses the pointer.
  static void SetUpTestSuite() {
    // The zones nodata.test and bare.test reach "absent" by different routes: the first has the
    // "_did" name without a URI or TLSA record, the second does not have the name at all.
    // wrong.test adds a 3 1 1 record that must not affect the result.
    std::vector<test::KnotZone> zones = {
        {"corroborated.test",
         {"_did IN URI 1 0 \"did:web:corroborated.test\"", "_did IN TLSA 3 1 0 " + std::string(kKnotKey)},
         true},
        {"wrong.test",
         {"_did IN URI 1 0 \"did:web:other.test\"", "_did IN TLSA 3 1 0 " + std::string(kOtherKey),
          "_did IN TLSA 3 1 1 " + std::string(64, 'A')}},
        {"pathonly.test", {"_did IN URI 1 0 \"did:web:pathonly.test:public:alice\""}},
        {"nodata.test", {"_did IN TXT \"not a URI\""}},
        {"bare.test", {}},
    };
    // More than 512 bytes of URI records: knot truncates the UDP answer and the client must ask over TCP.
    test::KnotZone big{"big.test", {}, false};
    // Each filler target is 29 or 30 bytes long, so the 30 targets alone come to 890 bytes, well
    // over the limit. The number in the name and in the weight keeps the records distinct.
    for (int i = 0; i < 30; ++i) {
      big.records.push_back("_did IN URI 10 " + std::to_string(i) + " \"did:web:filler-" + std::to_string(i) +
                            ".example.test\"");
    }
    // The only matching record among 31, so a pass depends on the whole set having been read.
    big.records.push_back("_did IN URI 1 0 \"did:web:big.test\"");
    zones.push_back(std::move(big));
    auto started = test::KnotServer::Start(zones);
    ASSERT_TRUE(started.has_value()) << started.error();
    // release() gives up the smart pointer's ownership, which is why TearDownTestSuite has to
    // delete the server.
    knot_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(knot_, nullptr); }

  static Options Aimed() {
    Options o;
    o.resolver = knot_->Address();
    o.timeout = 2s;
    return o;
  }
  static inline test::KnotServer* knot_ = nullptr;
};

TEST_F(KnotCheckTest, URIStates) {
  const struct {
    std::string_view did;  // the signer's DID; the check expects its domain's own DID
    DNSCheckResult want;
  } kCases[] = {
      {"did:web:corroborated.test", DNSCheckResult::kPass},
      {"did:web:corroborated.test:public:alice", DNSCheckResult::kPass},
      {"did:web:wrong.test", DNSCheckResult::kFail},
      {"did:web:pathonly.test", DNSCheckResult::kFail},
      {"did:web:pathonly.test:public:alice", DNSCheckResult::kFail},
      {"did:web:nodata.test", DNSCheckResult::kAbsent},
      {"did:web:bare.test", DNSCheckResult::kAbsent},
      {"did:web:ghost.corroborated.test", DNSCheckResult::kAbsent},  // the name does not exist
      {"did:web:big.test", DNSCheckResult::kPass},                   // truncated over UDP, whole over TCP
      {"did:web:not-served.example", DNSCheckResult::kUnknown},      // knot refuses a zone it does not serve
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    const std::string domain = DomainFromDID(c.did);
    // The expected DID is rebuilt from the host, so a path in the signer's DID plays no part:
    // "did:web:corroborated.test:public:alice" is checked as "did:web:corroborated.test" and
    // passes. pathonly.test publishes a path DID and therefore fails even for the signer whose DID
    // equals the record.
    DNSCheck got = CheckURIRecordDetail(domain, "did:web:" + domain, Aimed());
    EXPECT_EQ(got.State(), State(c.want)) << (got.error ? got.error->Text() : "");
  }
}

TEST_F(KnotCheckTest, TLSAStates) {
  const struct {
    std::string_view domain;
    DNSCheckResult want;
  } kCases[] = {
      {"corroborated.test", DNSCheckResult::kPass},
      {"corroborated.test.", DNSCheckResult::kPass},
      {"wrong.test", DNSCheckResult::kFail},
      {"nodata.test", DNSCheckResult::kAbsent},
      {"bare.test", DNSCheckResult::kAbsent},
      {"ghost.corroborated.test", DNSCheckResult::kAbsent},
      {"not-served.example", DNSCheckResult::kUnknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    // The same key is looked for in every zone, so the zone contents alone decide the result. The
    // trailing dot in the second case must lead to the same owner name as the first.
    DNSCheck got = CheckTLSARecordDetail(c.domain, std::string(kKnotKey), Aimed());
    EXPECT_EQ(got.State(), State(c.want)) << (got.error ? got.error->Text() : "");
  }
}

TEST_F(KnotCheckTest, UnknownSaysWhy) {
  DNSCheck got = CheckURIRecordDetail("not-served.example", "did:web:not-served.example", Aimed());
  ASSERT_TRUE(got.error.has_value());
  // The whole text is compared, server address included. A refusal is a reply, but it says nothing
  // about the record, so it counts as unknown and not as absent.
  EXPECT_EQ(got.error->Text(), "DNS URI query failed: " + knot_->Address() + " answered REFUSED");
}

// Knot really does truncate the big answer: the client's answer came over TCP.
TEST_F(KnotCheckTest, BigAnswerComesOverTCP) {
  dnsclient::ExchangeOptions o;
  o.server = knot_->Address();
  o.timeout = 2s;
  // Calls the client directly because the transport is read from its response.
  auto got = dnsclient::Exchange({OwnerName("big.test"), dnsclient::kTypeURI}, o);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->transport, dnsclient::Transport::kTCP);
  // The 30 fillers and the one match; a cut-off answer would hold fewer.
  EXPECT_EQ(got->answers.size(), 31u);
}

TEST_F(KnotCheckTest, HistoryKeyLookup) {
  auto found = CheckTLSAAgainstKey("wrong.test", kOtherKey, Aimed());
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_TRUE(*found);
  // A key that is not published is a successful lookup with the answer false, although the zone
  // does hold a 3 1 0 record with another key.
  found = CheckTLSAAgainstKey("wrong.test", kKnotKey, Aimed());
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_FALSE(*found);
}

}  // namespace
}  // namespace quorvane::dns
