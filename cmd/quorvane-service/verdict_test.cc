/*
 * Pins the domain check with a table of DID and mail address pairs, and the verdict keys with the
 * JSON and key lists that a reply ends up with. One trusted Result with a valid signature is the
 * start for the whole second test, which changes its trust and audit fields to reach the other
 * keys. Comparing exact text and key order works because Reply is a sorted map.
 */
#include "cmd/quorvane-service/verdict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace quorvane::service {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

TEST(DIDDomainTest, TheSignersHostMustBeTheMailDomain) {
  const struct {
    std::string_view did;
    std::string_view email;
    bool mismatch;
  } kCases[] = {
      {"did:web:example.org", "ann@example.org", false},
      {"did:web:Example.ORG", "ann@example.org", false},
      {"did:web:example.org:public:sales", "ann@example.org", false},
      {"did:web:example.org", "ann@other.org", true},
      {"did:web:example.org%3A8443", "ann@example.org", true},
      {"did:web:example.org:user:ann", "ann@other.org", false},  // a personal DID names no mail domain
      {"did:key:z6Mkabc", "ann@example.org", true},              // another method never matches a domain
      {"did:web:example.org", "Ann <ann@example.org>", true},    // the address is taken as given
      {"did:web:example.org", "ann", false},
      {"", "ann@example.org", false},
      {"did:web:example.org", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.did) + " " + std::string(c.email));
    EXPECT_EQ(CheckDIDDomainMismatch(c.did, c.email), c.mismatch);
  }
}

verifier::Result Trusted() {
  verifier::Result r;
  r.signature_valid = true;
  r.authenticity = {.state = "AUTHENTIC", .binding = "CORROBORATED", .headline = "a", .explanation = "b"};
  r.trust = {.state = "TRUSTED",
             .anchor_name = "Registry",
             .path_type = "direct",
             .headline = "Trusted",
             .explanation = "Listed",
             .remediation = ""};
  return r;
}

TEST(ApplyVerdictTest, KeysFollowTheVerdict) {
  // ApplyVerdict never touches "verified", so the value set here must come out unchanged.
  Reply trusted{{"verified", json::Value::Bool(true)}};
  ApplyVerdict(trusted, Trusted());
  EXPECT_EQ(json::WriteCompact(ReplyValue(trusted)),
            R"({"authenticity":"AUTHENTIC","badge":"trusted","binding":"CORROBORATED","colour":"green",)"
            R"("explanation":"Listed","headline":"Trusted","trust":"TRUSTED","trust_anchor":"Registry",)"
            R"("trust_path_type":"direct","verified":true})");

  verifier::Result unlisted = Trusted();
  unlisted.trust = {.state = "UNLISTED", .headline = "h", .explanation = "e", .remediation = "r"};
  unlisted.timestamp_audit = {{.authority = "did:web:tsa#k", .included = true}};
  unlisted.timestamp_audited = true;
  Reply reply;
  ApplyVerdict(reply, unlisted);
  // The list is exact: it also proves that trust_anchor and trust_path_type stay out for UNLISTED,
  // and timestamp_audit_unavailable while it is false.
  EXPECT_THAT(reply, ElementsAre(Key("authenticity"), Key("badge"), Key("binding"), Key("colour"), Key("explanation"),
                                 Key("headline"), Key("remediation"), Key("timestamp_audit"), Key("timestamp_audited"),
                                 Key("trust")));
  EXPECT_EQ(json::WriteCompact(reply["timestamp_audit"]), R"([{"authority":"did:web:tsa#k","included":true}])");
  EXPECT_EQ(reply["badge"].text(), "unlisted");

  unlisted.timestamp_audit_unavailable = true;
  // Applied again to the same reply: keys already there are replaced, and the unavailable flag is
  // added.
  ApplyVerdict(reply, unlisted);
  EXPECT_TRUE(reply["timestamp_audit_unavailable"].bool_value());
}

}  // namespace
}  // namespace quorvane::service
