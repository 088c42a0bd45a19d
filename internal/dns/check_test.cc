/*
 * Exercises the URI and TLSA checks of a domain's "_did" name, first with canned answers and then
 * over a real exchange. Most tests fill Answering::response with hand-built records, pass its
 * options() to the check, and then read both the result and the questions that were asked.
 * CheckNetworkTest leaves the query hook unset and points the resolver at a DnsDouble, so silence,
 * error codes and truncation pass through the client itself. The rule behind the cases is that a
 * missing record, a wrong record and a failed lookup stay three different results.
 */
#include "internal/dns/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/dns_double.h"
#include "test/scoped_env.h"

namespace quorvane::dns {
namespace {

using namespace std::chrono_literals;
using dnsclient::Question;
using dnsclient::Record;
using dnsclient::Response;
using ::testing::HasSubstr;
using Behaviour = test::DnsDouble::Behaviour;

constexpr std::string_view kDID = "did:web:example.test";
// Kept in upper case because TLSAKeys hands keys back in that form and is compared with this text
// directly; tests that need lower case fold a copy.
constexpr std::string_view kKey = "302A300506032B6570032100D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";

// The rdata is a 16-bit big-endian priority, a 16-bit weight left at zero, and then the target
// with no length byte. Priority 2 gives the bytes 0, 2, 0, 0 before the target. Quotes are part of
// the target only when the caller writes them.
Record URI(std::string_view target, std::uint16_t priority = 1) {
  Record r{.owner = "_did.example.test.", .type = dnsclient::kTypeURI, .klass = dnsclient::kClassIN};
  r.rdata = {static_cast<std::uint8_t>(priority >> 8), static_cast<std::uint8_t>(priority), 0, 0};
  r.rdata.insert(r.rdata.end(), target.begin(), target.end());
  return r;
}

// The three fields take one byte each and the hex text follows as bytes, two digits at a time:
// "AB" becomes the single byte 0xAB. The loop bound needs a full pair, so a lone last digit would
// be dropped.
Record TLSA(std::uint8_t usage, std::uint8_t selector, std::uint8_t matching, std::string_view hex) {
  Record r{.owner = "_did.example.test.", .type = dnsclient::kTypeTLSA, .klass = dnsclient::kClassIN};
  r.rdata = {usage, selector, matching};
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    r.rdata.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return r;
}

// Under is `r` moved under another owner name.
Record Under(Record r, std::string owner) {
  r.owner = std::move(owner);
  return r;
}

Record CNAME() {
  // "alias.example.test." in wire form.
  Record r{.owner = "_did.example.test.", .type = dnsclient::kTypeCNAME, .klass = dnsclient::kClassIN};
  for (std::string_view label : {"alias", "example", "test"}) {
    // Each label follows its own length, here 5, 7 and 4.
    r.rdata.push_back(static_cast<std::uint8_t>(label.size()));
    r.rdata.insert(r.rdata.end(), label.begin(), label.end());
  }
  // The empty root label ends the name; without it the rdata would not be a complete domain name.
  r.rdata.push_back(0);
  return r;
}

// Answering stands in for the exchange and remembers what was asked.
struct Answering {
  // Given back for every question whatever its name or type, so a case must set owner names and
  // types itself. It is read at each call, so a test can change it between two checks.
  Response response;
  std::vector<Question> asked;
  // The query function captures this object by pointer, so the Answering has to outlive the
  // options made from it and must not be moved in between.
  Options options() {
    Options o;
    o.query = [this](const Question& q) -> errors::Result<Response> {
      asked.push_back(q);
      return response;
    };
    return o;
  }
};

// Both spellings have to give the same absolute name, or a domain written with its root dot would
// be asked with two dots at the end.
TEST(OwnerNameTest, OneTrailingDotOfTheDomainIsDropped) {
  EXPECT_EQ(OwnerName("example.test"), "_did.example.test.");
  EXPECT_EQ(OwnerName("example.test."), "_did.example.test.");
}

TEST(ResolverFromEnvironmentTest, TheVariableWinsWhenSetAndNotEmpty) {
  {
    test::ScopedEnv set("QUORVANE_DNS_RESOLVER", "127.0.0.1:5353");
    EXPECT_EQ(ResolverFromEnvironment(), "127.0.0.1:5353");
  }
  // A null pointer stands for an unset variable. The cast is needed because a plain nullptr and ""
  // give the braced list no common element type.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    test::ScopedEnv empty("QUORVANE_DNS_RESOLVER", unset);
    EXPECT_EQ(ResolverFromEnvironment(), build::kDNSResolver);
  }
}

// A setting that is no resolver address is said, in words that say what it must be, and no question goes
// out: every check is "unknown" with that text.
TEST(OptionsFromEnvironmentTest, AnUnusableSettingIsNamed) {
  // An IPv6 address may stand bare, or in brackets when a port follows. A host name is refused
  // however well formed it is, and 99999 is refused because a port ends at 65535.
  const struct {
    const char* value;
    bool usable;
  } kCases[] = {
      {nullptr, true},          {"", true},           {"127.0.0.1", true},       {"127.0.0.1:5353", true},
      {"[::1]:53", true},       {"::1", true},        {"resolver.example", false}, {"127.0.0.1:99999", false},
      {"127.0.0.1:dns", false}, {"not a resolver", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    test::ScopedEnv env("QUORVANE_DNS_RESOLVER", c.value);
    const Options o = OptionsFromEnvironment();
    // The setting is kept as written even when it is unusable; the objection travels beside it in
    // resolver_problem.
    EXPECT_EQ(o.resolver, ResolverFromEnvironment());
    if (c.usable) {
      EXPECT_EQ(o.resolver_problem, "");
      continue;
    }
    EXPECT_EQ(o.resolver_problem, std::string("QUORVANE_DNS_RESOLVER \"") + c.value +
                                      "\" cannot be used: it must be an IP address with an optional port, such as "
                                      "192.0.2.53, 192.0.2.53:5353 or [2001:db8::53]:53");
    // The problem is copied onto options whose query would answer, so an empty list of questions
    // shows that the checks stop on the problem itself and not on a failed exchange.
    Answering a;
    Options aimed = a.options();
    aimed.resolver_problem = o.resolver_problem;
    DNSCheck uri = CheckURIRecordDetail("example.test", kDID, aimed);
    EXPECT_EQ(uri.result, DNSCheckResult::kUnknown);
    ASSERT_TRUE(uri.error.has_value());
    EXPECT_EQ(uri.error->Text(), "DNS URI query failed: " + o.resolver_problem);
    EXPECT_EQ(CheckTLSARecordDetail("example.test", std::string(kKey), aimed).result, DNSCheckResult::kUnknown);
    // TLSAKeys has to give an error here, since an empty list would read as "absent" once it is
    // passed to TLSAState.
    EXPECT_FALSE(TLSAKeys("example.test", aimed).has_value());
    EXPECT_TRUE(a.asked.empty());
  }
}

// One answer tells about any number of keys.
TEST(TLSAKeysTest, ThreeOneZeroRecordsInAnswerOrder) {
  Answering a;
  // The 3 1 1 record and the URI record drop out and the two 3 1 0 records keep their order. "AB"
  // is far too short for a key and is listed all the same: the three leading fields select a
  // record, not its data.
  a.response.answers = {TLSA(3, 1, 1, kKey), URI(kDID), TLSA(3, 1, 0, kKey), TLSA(3, 1, 0, "AB")};
  auto keys = TLSAKeys("example.test", a.options());
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  EXPECT_EQ(*keys, (std::vector<std::string>{std::string(kKey), "AB"}));
  EXPECT_EQ(a.asked.size(), 1u);
  // The list is compared without regard to letter case, so "ab" finds "AB". "CD" fails because the
  // list has entries and none matches, while an empty list means absent whatever key is wanted.
  EXPECT_EQ(TLSAState(*keys, "ab"), DNSCheckResult::kPass);
  EXPECT_EQ(TLSAState(*keys, "CD"), DNSCheckResult::kFail);
  EXPECT_EQ(TLSAState({}, "CD"), DNSCheckResult::kAbsent);
}

TEST(StateTest, NamesEveryResult) {
  EXPECT_EQ(State(DNSCheckResult::kAbsent), "absent");
  EXPECT_EQ(State(DNSCheckResult::kFail), "fail");
  EXPECT_EQ(State(DNSCheckResult::kPass), "pass");
  EXPECT_EQ(State(DNSCheckResult::kUnknown), "unknown");
  // The first and last numbers are pinned as well as the names, so an enumerator added before or
  // between them shows up here. Zero being kAbsent also means that a value-initialised result
  // reads as absent.
  EXPECT_EQ(static_cast<int>(DNSCheckResult::kAbsent), 0);
  EXPECT_EQ(static_cast<int>(DNSCheckResult::kUnknown), 3);
}

// One matching record of the asked name is enough for a pass, even behind a wrong one with a
// better priority. Records of another type or owner name are skipped before anything is compared:
// a matching record under a foreign name followed by a wrong one of this name gives fail, and the
// foreign one alone gives absent.
TEST(CheckURIRecordDetailTest, WalksTheURIRecords) {
  const struct {
    std::string_view name;
    std::vector<Record> answers;
    int rcode;
    DNSCheckResult want;
  } kCases[] = {
      {"the DID", {URI(kDID)}, 0, DNSCheckResult::kPass},
      {"the DID in double quotes", {URI("\"did:web:example.test\"")}, 0, DNSCheckResult::kPass},
      {"letter case differs", {URI("did:web:Example.test")}, 0, DNSCheckResult::kFail},
      {"a path DID is not the domain's DID", {URI("did:web:example.test:public:alice")}, 0, DNSCheckResult::kFail},
      {"second record matches", {URI("did:web:other.test"), URI(kDID, 2)}, 0, DNSCheckResult::kPass},
      {"a CNAME is ignored", {CNAME(), URI(kDID)}, 0, DNSCheckResult::kPass},
      {"a CNAME alone", {CNAME()}, 0, DNSCheckResult::kAbsent},
      {"the owner name in another letter case", {Under(URI(kDID), "_DID.Example.TEST.")}, 0, DNSCheckResult::kPass},
      {"under another owner name", {Under(URI(kDID), "_did.attacker.test.")}, 0, DNSCheckResult::kAbsent},
      {"under the CNAME's target", {CNAME(), Under(URI(kDID), "alias.example.test.")}, 0, DNSCheckResult::kAbsent},
      {"another name's, then a wrong one of this name", {Under(URI(kDID), "_did.attacker.test."), URI("did:web:x.test")},
       0, DNSCheckResult::kFail},
      {"TLSA records are not URI records", {TLSA(3, 1, 0, kKey)}, 0, DNSCheckResult::kAbsent},
      {"no records", {}, 0, DNSCheckResult::kAbsent},
      {"no such name", {}, dnsclient::kRcodeNXDomain, DNSCheckResult::kAbsent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answering a;
    a.response.rcode = c.rcode;
    a.response.answers = c.answers;
    DNSCheck got = CheckURIRecordDetail("example.test", kDID, a.options());
    EXPECT_EQ(got.State(), State(c.want));
    // An empty answer and NXDOMAIN are findings about the name and not failures of the lookup, so
    // no case here carries an error.
    EXPECT_FALSE(got.error.has_value());
    // One question in every case, the CNAME ones included: the alias target is not followed with a
    // second query.
    ASSERT_EQ(a.asked.size(), 1u);
    EXPECT_EQ(a.asked[0].name, "_did.example.test.");
    EXPECT_EQ(a.asked[0].type, dnsclient::kTypeURI);
  }
}

TEST(CheckTLSARecordDetailTest, ConsidersOnly310Records) {
  std::string lower(kKey);
  for (char& ch : lower) {
    // std::tolower is undefined for a negative char, hence the step through unsigned char.
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  // Differs from kKey in the last byte alone, 00 in place of 1A, so a comparison that stopped
  // short of the end would wrongly pass.
  const std::string other = std::string(kKey.substr(0, kKey.size() - 2)) + "00";
  // The owner name is compared as a whole: a name that merely begins with the wanted one does not
  // count, while a missing closing dot makes no difference. Of the records that remain, only usage
  // 3, selector 1, matching 0 is considered.
  const struct {
    std::string_view name;
    std::vector<Record> answers;
    DNSCheckResult want;
  } kCases[] = {
      {"the key", {TLSA(3, 1, 0, kKey)}, DNSCheckResult::kPass},
      {"another key", {TLSA(3, 1, 0, other)}, DNSCheckResult::kFail},
      {"a digest (3 1 1) is ignored", {TLSA(3, 1, 1, kKey)}, DNSCheckResult::kAbsent},
      {"usage 2 is ignored", {TLSA(2, 1, 0, kKey)}, DNSCheckResult::kAbsent},
      {"selector 0 is ignored", {TLSA(3, 0, 0, kKey)}, DNSCheckResult::kAbsent},
      {"a digest, then the key", {TLSA(3, 1, 1, other), TLSA(3, 1, 0, kKey)}, DNSCheckResult::kPass},
      {"another key, then the key", {TLSA(3, 1, 0, other), TLSA(3, 1, 0, kKey)}, DNSCheckResult::kPass},
      {"URI records are not TLSA records", {URI(kDID)}, DNSCheckResult::kAbsent},
      {"the key under another owner name", {Under(TLSA(3, 1, 0, kKey), "_did.attacker.test.")},
       DNSCheckResult::kAbsent},
      {"the key under another owner name beside another key of this name",
       {TLSA(3, 1, 0, other), Under(TLSA(3, 1, 0, kKey), "_did.example.test.attacker.test.")}, DNSCheckResult::kFail},
      {"the key under the owner name without its closing dot", {Under(TLSA(3, 1, 0, kKey), "_did.example.test")},
       DNSCheckResult::kPass},
      {"no records", {}, DNSCheckResult::kAbsent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answering a;
    a.response.answers = c.answers;
    // This call gives the domain with a trailing dot and the next one without, paired with the
    // upper-case and the lower-case key. Both must reach the same result, which is why two
    // questions are expected below.
    EXPECT_EQ(CheckTLSARecordDetail("example.test.", std::string(kKey), a.options()).State(), State(c.want));
    EXPECT_EQ(CheckTLSARecordDetail("example.test", lower, a.options()).State(), State(c.want));
    ASSERT_EQ(a.asked.size(), 2u);
    EXPECT_EQ(a.asked[0].name, "_did.example.test.");
    EXPECT_EQ(a.asked[0].type, dnsclient::kTypeTLSA);
  }
}

TEST(CheckTLSARecordDetailTest, NoActiveKeyIsAbsentWithoutAQuestion) {
  Answering a;
  a.response.answers = {TLSA(3, 1, 0, kKey)};
  // The missing key arrives as a failed Result. The check turns it into "absent" and passes the
  // error text on unchanged. The canned answer holds a valid record, but with nothing to compare
  // it with there is no reason to ask.
  const errors::Result<std::string> no_key = errors::Fail("no #active Ed25519 key found in DID document");
  DNSCheck got = CheckTLSARecordDetail("example.test", no_key, a.options());
  EXPECT_EQ(got.result, DNSCheckResult::kAbsent);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "no #active Ed25519 key found in DID document");
  EXPECT_TRUE(a.asked.empty());
}

TEST(CheckTLSAAgainstKeyTest, FindsTheKeyInAnyCase) {
  Answering a;
  a.response.answers = {TLSA(3, 1, 1, kKey), TLSA(3, 1, 0, kKey)};
  std::string lower(kKey);
  for (char& ch : lower) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  auto found = CheckTLSAAgainstKey("example.test", lower, a.options());
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  // With just the 3 1 1 record left the same digits no longer count, and the outcome is a plain
  // false. The function does not tell "no usable record" from "another key"; callers that need the
  // difference use the detailed check.
  a.response.answers = {TLSA(3, 1, 1, kKey)};
  found = CheckTLSAAgainstKey("example.test", kKey, a.options());
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
}

// The host runs from "did:web:" to the next colon, so a path is cut off while a port written as
// %3A stays, still encoded. Any other method gives an empty string, and "did:webx:" shows that the
// colon after "web" belongs to the prefix.
TEST(DomainFromDIDTest, HostOfADidWebDID) {
  const struct {
    std::string_view did;
    std::string_view want;
  } kCases[] = {
      {"did:web:example.test", "example.test"},
      {"did:web:example.test:public:alice", "example.test"},
      {"did:web:example.test%3A8443:user:bob", "example.test%3A8443"},
      {"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", ""},
      {"did:webx:example.test", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(DomainFromDID(c.did), c.want);
  }
}

// What a resolver does when it cannot answer: every such case is "unknown", never "absent".
class CheckNetworkTest : public ::testing::Test {
 protected:
  // No query function is set, so the checks use the real client. The short timeout keeps the
  // silent case from holding up the run.
  Options Aimed() const {
    Options o;
    o.resolver = server_.Address();
    o.timeout = 300ms;
    return o;
  }
  // A fixture member is built anew for each test, so replies and recorded queries do not carry
  // over from one test to the next.
  test::DnsDouble server_;
};

TEST_F(CheckNetworkTest, ResolverFailuresAreUnknown) {
  const std::string uri = "_did.example.test. 300 IN URI 1 0 \"did:web:example.test\"";
  const std::string tlsa = "_did.example.test. 300 IN TLSA 3 1 0 " + std::string(kKey);
  const struct {
    std::string_view name;
    Behaviour behaviour;
    int rcode;
    std::string_view why;
  } kCases[] = {
      {"silence", Behaviour::kSilent, 0, "no answer from"},
      {"SERVFAIL", Behaviour::kAnswer, dnsclient::kRcodeServFail, "answered SERVFAIL"},
      {"REFUSED", Behaviour::kAnswer, dnsclient::kRcodeRefused, "answered REFUSED"},
      {"a reply to another question", Behaviour::kWrongQuestion, 0, "did not answer the question"},
      {"a reply with another id", Behaviour::kWrongId, 0, "did not answer the question"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Matching records are configured in every case, so a check that took its result from a reply
    // it should have rejected would show up as a pass.
    server_.SetReply({.behaviour = c.behaviour, .rcode = c.rcode, .records = {uri, tlsa}});
    DNSCheck got = CheckURIRecordDetail("example.test", kDID, Aimed());
    EXPECT_EQ(got.result, DNSCheckResult::kUnknown);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_THAT(got.error->Text(), testing::StartsWith("DNS URI query failed: "));
    EXPECT_THAT(got.error->Text(), HasSubstr(c.why));

    got = CheckTLSARecordDetail("example.test", std::string(kKey), Aimed());
    EXPECT_EQ(got.result, DNSCheckResult::kUnknown);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_THAT(got.error->Text(), testing::StartsWith("DNS TLSA query failed: "));

    // Here a failed lookup must be an error and not false, or a resolver outage would look like a
    // key that is not published.
    auto found = CheckTLSAAgainstKey("example.test", kKey, Aimed());
    ASSERT_FALSE(found.has_value());
    EXPECT_THAT(found.error().Text(), testing::StartsWith("DNS TLSA query failed: "));
  }
}

TEST_F(CheckNetworkTest, TruncatedAnswerIsReadOverTCP) {
  server_.SetReply({.behaviour = Behaviour::kTruncate,
                    .records = {"_did.example.test. 300 IN URI 1 0 \"did:web:example.test\""}});
  // Truncation is not a failure like the ones above: the result must still be a pass, which takes
  // the complete record from the repeated query.
  DNSCheck got = CheckURIRecordDetail("example.test", kDID, Aimed());
  EXPECT_EQ(got.result, DNSCheckResult::kPass) << (got.error ? got.error->Text() : "");
}

TEST_F(CheckNetworkTest, AsksWithRecursionAndWithoutEDNS) {
  // The default reply has no records and no error code, which is enough for "absent" and leaves
  // the query itself as the thing under test.
  server_.SetReply({});
  EXPECT_EQ(CheckURIRecordDetail("example.test", kDID, Aimed()).result, DNSCheckResult::kAbsent);
  auto seen = server_.Queries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "_did.example.test.");
  // A recursive resolver that is asked without this flag may answer from what it already holds
  // instead of looking the name up.
  EXPECT_TRUE(seen[0].recursion_desired);
  // Without EDNS a UDP answer is limited to 512 bytes, so larger record sets depend on the TCP
  // path.
  EXPECT_FALSE(seen[0].edns);
}

}  // namespace
}  // namespace quorvane::dns
