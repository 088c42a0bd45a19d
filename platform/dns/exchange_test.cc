/*
 * Runs Exchange over local sockets against a scripted DNS server. A test first sets the reply,
 * then calls Exchange, and afterwards checks the result and often also the queries the server
 * recorded, which show the number of attempts, the transport and the flags. The last tests need
 * another address than the fixture's server and so set up their own options.
 */
#include "platform/dns/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dns/rdata.h"
#include "test/dns_double.h"
#include "test/knot_harness.h"

namespace quorvane::dnsclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Behaviour = test::DnsDouble::Behaviour;

constexpr std::string_view kURILine = "_did.example.test. 300 IN URI 1 0 \"did:web:example.test\"";

class ExchangeTest : public ::testing::Test {
 protected:
  // Returns a new copy on each call, so a test can change retries or flags without touching the
  // others.
  ExchangeOptions Options() const {
    ExchangeOptions o;
    o.server = server_.Address();
    o.timeout = 300ms;  // the double is local: an answer that has not come by then is not coming
    return o;
  }
  const Question question_{"_did.example.test", kTypeURI};
  test::DnsDouble server_;
};

TEST_F(ExchangeTest, AcceptsTheAnswerToTheQuestion) {
  server_.SetReply({.records = {std::string(kURILine)}});
  auto got = Exchange(question_, Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->rcode, kRcodeNoError);
  EXPECT_EQ(got->transport, Transport::kUDP);
  ASSERT_EQ(got->answers.size(), 1u);
  // The question was given without a final dot, but names in the reply and in the recorded query
  // carry one.
  EXPECT_EQ(got->answers[0].owner, "_did.example.test.");
  auto uri = ParseURI(got->answers[0]);
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->target, "did:web:example.test");

  auto seen = server_.Queries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "_did.example.test.");
  EXPECT_EQ(seen[0].type, kTypeURI);
  EXPECT_TRUE(seen[0].recursion_desired);
  EXPECT_FALSE(seen[0].edns);
}

TEST_F(ExchangeTest, AnnouncesEDNSWithDNSSECOK) {
  // A reply without records is still a success, and this test is about what the query announced.
  server_.SetReply({});
  ExchangeOptions o = Options();
  // This flag alone must switch EDNS on, because the DNSSEC OK bit travels in the EDNS record.
  o.flags.dnssec_ok = true;
  ASSERT_TRUE(Exchange({"example.test.", kTypeDNSKEY}, o).has_value());
  auto seen = server_.Queries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].edns);
  EXPECT_TRUE(seen[0].dnssec_ok);
  EXPECT_EQ(seen[0].udp_payload, 4096);
}

TEST_F(ExchangeTest, IgnoresRepliesThatDoNotAnswerTheQuestion) {
  const struct {
    std::string_view name;
    Behaviour behaviour;
  } kCases[] = {
      {"another question", Behaviour::kWrongQuestion},
      {"another id", Behaviour::kWrongId},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.SetReply({.behaviour = c.behaviour, .records = {std::string(kURILine)}});
    auto got = Exchange(question_, Options());
    ASSERT_FALSE(got.has_value());
    // A wrong reply is not an error by itself. Exchange goes on listening until the 300 ms are
    // over, so what comes back is a time-out that counts the one reply it passed over.
    const auto* timeout = errors::Find<TimeoutError>(got.error());
    ASSERT_NE(timeout, nullptr) << got.error().Text();
    EXPECT_EQ(timeout->ignored, 1);
    EXPECT_THAT(got.error().Text(), HasSubstr("did not answer the question"));
  }
}

TEST_F(ExchangeTest, KeepsWaitingPastADecoyForTheRealAnswer) {
  // The decoy reaches the client before the real answer, so giving up at the first mismatch would
  // fail here.
  server_.SetReply({.records = {std::string(kURILine)}, .decoy_first = true});
  auto got = Exchange(question_, Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->answers.size(), 1u);
}

TEST_F(ExchangeTest, SilenceIsATimeoutAfterEveryRetry) {
  server_.SetReply({.behaviour = Behaviour::kSilent});
  ExchangeOptions o = Options();
  o.retries = 2;
  auto got = Exchange(question_, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<TimeoutError>(got.error()), nullptr);
  EXPECT_THAT(got.error().Text(), HasSubstr("no answer from " + server_.Address()));
  // Two retries come on top of the first attempt, which makes three queries. Each one waits its
  // full 300 ms, so this test takes about 0.9 s.
  EXPECT_EQ(server_.Queries().size(), 3u);
}

TEST_F(ExchangeTest, FailureCodesAreErrorsButNXDomainIsAnAnswer) {
  const struct {
    int rcode;
    bool ok;
    std::string_view text;
  } kCases[] = {
      {kRcodeNoError, true, ""},
      {kRcodeNXDomain, true, ""},
      {kRcodeServFail, false, "answered SERVFAIL"},
      {kRcodeRefused, false, "answered REFUSED"},
      {1, false, "answered FORMERR"},
      {4, false, "answered NOTIMPL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rcode);
    server_.SetReply({.rcode = c.rcode});
    auto got = Exchange(question_, Options());
    // error() may be called only on a failed result, hence the condition inside the message.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(got->rcode, c.rcode);
    } else {
      // The code must be readable from the typed detail, so callers can tell SERVFAIL from REFUSED
      // without searching the text.
      const auto* code = errors::Find<ResponseCodeError>(got.error());
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(code->rcode, c.rcode);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.text));
    }
  }
}

TEST_F(ExchangeTest, TruncatedAnswerIsAskedAgainOverTCP) {
  server_.SetReply({.behaviour = Behaviour::kTruncate, .records = {std::string(kURILine)}});
  auto got = Exchange(question_, Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->transport, Transport::kTCP);
  EXPECT_EQ(got->answers.size(), 1u);
  auto seen = server_.Queries();
  // `retries` is 0 here, so the second query is the TCP part of the same attempt and not a further
  // one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].tcp);
  EXPECT_TRUE(seen[1].tcp);
}

TEST(ExchangeIPv6Test, ReachesABracketedIPv6Resolver) {
  test::DnsDouble server("::1");
  server.SetReply({.records = {std::string(kURILine)}});
  ExchangeOptions o;
  o.server = server.Address();
  o.timeout = 300ms;
  // Guards the premise of the test: an IPv6 address has colons of its own, so only the brackets
  // separate it from the port.
  ASSERT_THAT(o.server, testing::StartsWith("[::1]:"));
  auto got = Exchange({"_did.example.test", kTypeURI}, o);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->answers.size(), 1u);
}

TEST(ExchangeRefusedTest, ClosedPortFailsWithoutWaiting) {
  ExchangeOptions o;
  o.server = "127.0.0.1:" + std::to_string(test::FreeDNSPort("127.0.0.1"));
  // Far longer than a local refusal takes, so a result that is not a time-out shows that the
  // closed port was noticed and not waited for.
  o.timeout = 5s;
  auto got = Exchange({"_did.example.test", kTypeURI}, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errors::Find<TimeoutError>(got.error()), nullptr) << got.error().Text();
  EXPECT_THAT(got.error().Text(), HasSubstr("connection refused"));
}

TEST(ExchangeAddressTest, BadResolverAddressIsAnError) {
  ExchangeOptions o;
  // A host name where an IP address is required. It is turned down before a socket is opened, so
  // the test needs no server.
  o.server = "resolver.example";
  auto got = Exchange({"example.test", kTypeURI}, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("not an IP address"));
}

}  // namespace
}  // namespace quorvane::dnsclient
