// The authoritative signing time from the tokens of the TSA double, the audit of those tokens, and the key
// checks around them.
#include "internal/verifier/signing_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/did_keys.h"
#include "internal/dns/key_text.h"
#include "internal/timestamp/head_store.h"
#include "internal/verifier/test_support.h"
#include "test/dns_double.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"
#include "test/tsa_double.h"

namespace quorvane::verifier {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TsaRoute;
using namespace std::chrono_literals;

// Gives each test its own authority double, home directory, signer and signed sidecar. A test puts
// tokens into `sidecar_` and calls Resolve, which trusts that one authority.
class AuthoritativeTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::TsaDouble::Start({.tls = false});
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    tsa_ = std::move(*started);
    trusted_ = {tsa_->Did()};
    // Tokens are made for this sidecar, so it has to be signed before TokenAt is called.
    sidecar_ = testing::Sign(signer_, "the document");
  }

  // The fallback lies in January while the fixed token times lie in March, so a test can tell
  // which of the two it got back.
  AuthoritativeTime Resolve(std::chrono::nanoseconds drift = kDefaultTSAMaxDrift) {
    return ResolveAuthoritativeTime(sidecar_, sidecar_.manifest_proof.proof_value, "2026-01-01T00:00:00Z",
                                    trusted_, tsa_->Resolver(), drift);
  }
  vrfy::TimestampProof TokenAt(std::string_view time) { return testing::Token(*tsa_, sidecar_, time); }

  test::TempHome home_;
  // Must follow `home_`, whose path it reads: members are initialised in order of declaration. The
  // variable points the default head store at the temporary home, away from the user's own.
  test::ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  std::unique_ptr<test::TsaDouble> tsa_;
  std::vector<std::string> trusted_;
  testing::Signer signer_ = testing::NewSigner("did:web:signer.example");
  vrfy::VrfyDocument sidecar_;
};

TEST_F(AuthoritativeTimeTest, NoTokensKeepsTheFallback) {
  const AuthoritativeTime at = Resolve();
  EXPECT_FALSE(at.verified);
  EXPECT_EQ(at.time, "2026-01-01T00:00:00Z");
  EXPECT_EQ(at.error, "");
  EXPECT_EQ(at.spread, 0ns);
}

// A verified time is unconfirmed when the head store holds evidence against every authority that gave it:
// a head its published key no longer verifies, or a fork record. Nothing stored, a head that still
// verifies, or a document that cannot be had is no evidence.
TEST_F(AuthoritativeTimeTest, ATimeOnlyAnAuthorityHeldAgainstGivesIsUnconfirmed) {
  // A directory of its own, handed both to this store and to HoldEvidenceAgainst, so that what the
  // test saves is what the function reads.
  const std::filesystem::path dir = home_.Path() / "tsa-log-of-this-test";
  timestamp::FileHeadStore store(dir);
  sidecar_.timestamp_proofs.push_back(TokenAt(""));
  AuthoritativeTime at = Resolve();
  ASSERT_TRUE(at.verified);
  HoldEvidenceAgainst(at, tsa_->Resolver(), dir);
  EXPECT_EQ(at.unconfirmed, "");

  // The saved head is signed with the key the authority still publishes, so having a stored head
  // is not in itself evidence.
  ASSERT_TRUE(store.Save(tsa_->Did(), tsa_->Head()).has_value());
  HoldEvidenceAgainst(at, tsa_->Resolver(), dir);
  EXPECT_EQ(at.unconfirmed, "");

  // From here the stored head belongs to a replaced key. The token is made anew so that the time
  // verifies under the new key, which is the case of interest: a valid time from an authority
  // whose key changed.
  ASSERT_TRUE(tsa_->ReplaceKeys().has_value());
  sidecar_.timestamp_proofs = {TokenAt("")};
  at = Resolve();
  ASSERT_TRUE(at.verified);
  // This resolver fails for the evidence check alone; the time was already verified with a working
  // one. Without the published document the stored head cannot be shown to mismatch, so the text
  // stays empty.
  HoldEvidenceAgainst(at, [](std::string_view) -> errors::Result<didcore::DIDDocument> {
    return errors::Fail("unreachable");
  }, dir);
  EXPECT_EQ(at.unconfirmed, "");
  HoldEvidenceAgainst(at, tsa_->Resolver(), dir);
  EXPECT_THAT(at.unconfirmed, StartsWith("every timestamp authority that vouches for it is one this verifier holds "
                                         "evidence against: the key of " + tsa_->Did() +
                                         "'s log changed since the tree head stored earlier"));

  // HoldEvidenceAgainst does not empty the field, so the old text is cleared by hand. Forgetting
  // the head saved under the old key then leaves the fork record as the evidence that has to
  // produce the next text.
  at.unconfirmed.clear();
  ASSERT_TRUE(store.Forget(tsa_->Did()).has_value());
  ASSERT_TRUE(store.RecordFork(tsa_->Did(), tsa_->Head(), tsa_->Head()).has_value());
  HoldEvidenceAgainst(at, tsa_->Resolver(), dir);
  EXPECT_THAT(at.unconfirmed, HasSubstr(tsa_->Did() + "'s log was proven to have rewritten its history"));
}

// Pins both sides of kMaxTimestampProofs. The eight tokens share one authority and still give
// eight entries: the list follows tokens, not distinct authorities.
TEST_F(AuthoritativeTimeTest, NineTokensFailAtOnceEightAreProcessed) {
  for (int i = 0; i < 8; ++i) {
    sidecar_.timestamp_proofs.push_back(TokenAt(""));
  }
  AuthoritativeTime eight = Resolve();
  EXPECT_EQ(eight.error, "");
  EXPECT_TRUE(eight.verified);
  EXPECT_EQ(eight.authorities.size(), 8u);

  sidecar_.timestamp_proofs.push_back(TokenAt(""));
  // Noted after the eight-token run, so an unchanged count below shows that the ninth token ends
  // the call before any document is fetched.
  const int asked = tsa_->Requests(TsaRoute::kDidDocument);
  AuthoritativeTime nine = Resolve();
  EXPECT_EQ(nine.error, "manifest carries 9 timestamp proofs (at most 8 are allowed)");
  EXPECT_FALSE(nine.verified);
  EXPECT_EQ(tsa_->Requests(TsaRoute::kDidDocument), asked);  // nothing was resolved
}

// Both tokens name the trusted DID before their first "#", so the trust comparison alone would let
// them through. It is the count, none in one and two in the other, that drops them, and without an
// error.
TEST_F(AuthoritativeTimeTest, TokensWithoutExactlyOneHashAreIgnored) {
  vrfy::TimestampProof bare = TokenAt("");
  bare.verification_method = tsa_->Did();
  vrfy::TimestampProof two = TokenAt("");
  two.verification_method = tsa_->Did() + "#a#" + tsa_->KeyFragment();
  sidecar_.timestamp_proofs = {bare, two};
  const AuthoritativeTime at = Resolve();
  EXPECT_EQ(at.error, "");
  EXPECT_FALSE(at.verified);
  EXPECT_TRUE(at.authorities.empty());
}

// Equal tokens have equal hashes, so the second is skipped before it is verified and appears in
// neither list.
TEST_F(AuthoritativeTimeTest, TheSameTokenTwiceCountsOnce) {
  const vrfy::TimestampProof token = TokenAt("");
  sidecar_.timestamp_proofs = {token, token};
  const AuthoritativeTime at = Resolve();
  EXPECT_TRUE(at.verified);
  EXPECT_EQ(at.authorities.size(), 1u);
  EXPECT_EQ(at.tokens.size(), 1u);
}

// The second token is genuine but made for another document's signature. The first would carry the
// time alone; the failure after it still leaves the time unverified.
TEST_F(AuthoritativeTimeTest, OneBadTrustedTokenFailsTheWholeTime) {
  vrfy::VrfyDocument other = testing::Sign(signer_, "another document");
  sidecar_.timestamp_proofs = {TokenAt(""), testing::Token(*tsa_, other)};
  const AuthoritativeTime at = Resolve();
  EXPECT_EQ(at.error, "trusted timestamp invalid: timestamp message imprint does not match the manifest signature");
  EXPECT_FALSE(at.verified);
}

// From 10:00:00.25 to 10:01:00.250 is exactly 60 s, the default limit, which still passes. The
// later token stands first in the sidecar, so the earliest time has to be found by comparing, not
// by position.
TEST_F(AuthoritativeTimeTest, DriftIsInclusive) {
  sidecar_.timestamp_proofs = {TokenAt("2026-03-01T10:01:00.250Z"), TokenAt("2026-03-01T10:00:00.25Z")};
  const AuthoritativeTime at = Resolve();
  EXPECT_TRUE(at.verified);
  EXPECT_EQ(at.time, "2026-03-01T10:00:00.250000Z");
  EXPECT_EQ(at.spread, 60s);
  EXPECT_EQ(at.conflict, "");
  EXPECT_THAT(at.authorities, ElementsAre(tsa_->Did() + "#tsa-key-0", tsa_->Did() + "#tsa-key-0"));
}

// One millisecond more than the case above: 60.001 s is a conflict and the fallback time stays.
// The message puts the earlier token first although the sidecar has it second, and quotes times as
// the tokens write them, ".25" and not ".250".
TEST_F(AuthoritativeTimeTest, DisagreementNamesTheEarlierFirst) {
  sidecar_.timestamp_proofs = {TokenAt("2026-03-01T10:01:00.251Z"), TokenAt("2026-03-01T10:00:00.25Z")};
  const AuthoritativeTime at = Resolve();
  EXPECT_FALSE(at.verified);
  EXPECT_EQ(at.time, "2026-01-01T00:00:00Z");
  const std::string vm = tsa_->Did() + "#tsa-key-0";
  EXPECT_EQ(at.conflict, "trusted timestamps disagree by 1m0.001s (" + vm + " says 2026-03-01T10:00:00.25Z, " + vm +
                             " says 2026-03-01T10:01:00.251Z); a timestamp authority is faulty or lying, so the "
                             "signing time cannot be trusted");
  // Both tokens verified one by one, so they remain listed even though the time they give is
  // refused.
  EXPECT_EQ(at.authorities.size(), 2u);
}

// The same two tokens, an hour apart, fail under the default 60 s and pass under 2 h, so the limit
// passed in is the one applied.
TEST_F(AuthoritativeTimeTest, AWiderDriftAcceptsMore) {
  sidecar_.timestamp_proofs = {TokenAt("2026-03-01T10:00:00Z"), TokenAt("2026-03-01T11:00:00Z")};
  EXPECT_FALSE(Resolve().verified);
  EXPECT_TRUE(Resolve(2h).verified);
}

TEST_F(AuthoritativeTimeTest, TheVerifiedTimeShowsSixDigits) {
  sidecar_.timestamp_proofs = {TokenAt("2026-03-01T10:00:00Z")};
  EXPECT_EQ(Resolve().time, "2026-03-01T10:00:00.000000Z");
  // 11:00 at +01:00 is 10:00 UTC. The fraction .1234569 tells cutting from rounding, which would
  // end in 457.
  sidecar_.timestamp_proofs = {TokenAt("2026-03-01T11:00:00.1234569+01:00")};
  EXPECT_EQ(Resolve().time, "2026-03-01T10:00:00.123456Z");  // UTC, truncated to microseconds
}

// The stranger's token claims a time years earlier. Were it counted, the spread would be far over
// the limit and there would be a conflict. It stands first, which also shows that skipping it does
// not end the loop.
TEST_F(AuthoritativeTimeTest, OnlyTrustedAuthoritiesCount) {
  auto other = test::TsaDouble::Start({.tls = false});
  ASSERT_TRUE(other.has_value());
  sidecar_.timestamp_proofs = {testing::Token(**other, sidecar_, "2020-01-01T00:00:00Z"),
                               TokenAt("2026-03-01T10:00:00Z")};
  const AuthoritativeTime at = Resolve();
  EXPECT_TRUE(at.verified);
  EXPECT_THAT(at.authorities, ElementsAre(tsa_->Did() + "#tsa-key-0"));
  EXPECT_EQ(at.time, "2026-03-01T10:00:00.000000Z");
}

// A plain resolver failure must come out as an unavailable authority, not as an invalid token. The
// fallback here is no date at all, which shows that it is handed back as it is, without parsing.
TEST_F(AuthoritativeTimeTest, UnresolvableAuthorityIsUnavailable) {
  sidecar_.timestamp_proofs = {TokenAt("")};
  timestamp::DIDResolver down = [](std::string_view) -> errors::Result<didcore::DIDDocument> {
    return errors::Fail("connection refused");
  };
  const AuthoritativeTime at = ResolveAuthoritativeTime(sidecar_, sidecar_.manifest_proof.proof_value, "fallback",
                                                        trusted_, down, kDefaultTSAMaxDrift);
  EXPECT_EQ(at.error, "");
  EXPECT_FALSE(at.verified);
  EXPECT_THAT(at.unavailable, ElementsAre(tsa_->Did()));
  EXPECT_EQ(at.time, "fallback");
}

// The comparison is exact: a longer DID that begins with the trusted one and one in other letter
// case both fail, and an empty list trusts nobody. The DID with two "#" passes here;
// ResolveAuthoritativeTime refuses such tokens by its own count.
TEST(TSADIDTrustedTest, ComparesTheDidPart) {
  const std::vector<std::string> trusted = {"did:web:tsa.example"};
  EXPECT_TRUE(TSADIDTrusted("did:web:tsa.example#key-1", trusted));
  EXPECT_TRUE(TSADIDTrusted("did:web:tsa.example", trusted));
  EXPECT_TRUE(TSADIDTrusted("did:web:tsa.example#a#b", trusted));
  EXPECT_FALSE(TSADIDTrusted("did:web:tsa.example:sub#key-1", trusted));
  EXPECT_FALSE(TSADIDTrusted("did:web:TSA.example#key-1", trusted));
  EXPECT_FALSE(TSADIDTrusted("did:web:tsa.example#key-1", {}));
}

class AuditTimestampsTest : public AuthoritativeTimeTest {
 protected:
  // These go straight into AuditTimestamps, which does not verify signatures itself but takes
  // tokens that ResolveAuthoritativeTime would have accepted.
  std::vector<vrfy::TimestampProof> Tokens(int n) {
    std::vector<vrfy::TimestampProof> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(TokenAt(""));
    }
    return out;
  }
};

// One Result serves both calls: first auditing is off though there is a token, then it is on
// without tokens. `timestamp_audited` must stay false after the second, because an audit of
// nothing proves nothing.
TEST_F(AuditTimestampsTest, NotAskedOrNothingVerified) {
  Result r;
  EXPECT_EQ(AuditTimestamps(r, Tokens(1), tsa_->Resolver(), VerifyOptions{}), "");
  EXPECT_TRUE(r.timestamp_audit.empty());
  EXPECT_EQ(AuditTimestamps(r, {}, tsa_->Resolver(), VerifyOptions{.audit = true}), "");
  EXPECT_TRUE(r.timestamp_audit.empty());
  EXPECT_FALSE(r.timestamp_audited);
}

// No auditor is set, so this runs the built-in one with its file store, here inside the temporary
// home. First contact is checked on the first token alone, as the store may hold a head by the
// time the second is audited.
TEST_F(AuditTimestampsTest, FirstContactWithTheDefaultAuditorIsProven) {
  Result r;
  EXPECT_EQ(AuditTimestamps(r, Tokens(2), tsa_->Resolver(), VerifyOptions{.audit = true}), "");
  ASSERT_EQ(r.timestamp_audit.size(), 2u);
  EXPECT_TRUE(r.timestamp_audit[0].first_contact);
  EXPECT_TRUE(r.timestamp_audit[0].Proven());
  EXPECT_TRUE(r.timestamp_audited);
  EXPECT_FALSE(r.timestamp_audit_unavailable);
  EXPECT_TRUE(std::filesystem::exists(timestamp::DefaultHeadStoreDir()));  // in the home's cache/tsa-log
}

// The double signs this token but leaves it out of its log, so a signature check could not tell it
// from a good one; the audit does.
TEST_F(AuditTimestampsTest, ATokenTheLogNeverRecordedIsDisproven) {
  sidecar_.timestamp_proofs = {testing::Token(*tsa_, sidecar_, "", /*log=*/false)};
  Result r;
  const std::string error =
      AuditTimestamps(r, sidecar_.timestamp_proofs, tsa_->Resolver(), VerifyOptions{.audit = true});
  EXPECT_EQ(error, "trusted timestamp failed its transparency-log audit: " + tsa_->Did() +
                       " has no record of this token in its transparency log — the TSA signed a time it never "
                       "committed to");
  EXPECT_FALSE(r.timestamp_audited);
}

TEST_F(AuditTimestampsTest, OnlyTheFirstDisproofIsKept) {
  int n = 0;
  VerifyOptions options{.audit = true};
  options.auditor = [&n](const Context&, const timestamp::TimestampProof& token) {
    timestamp::AuditResult a{.authority = token.verification_method};
    a.error = text::Sprintf("audit: log-%d published two different roots for tree size %d — the log rewrote history",
                            ++n, 5);
    return a;
  };
  Result r;
  EXPECT_EQ(AuditTimestamps(r, Tokens(2), tsa_->Resolver(), options),
            "trusted timestamp failed its transparency-log audit: log-1 published two different roots for tree size "
            "5 — the log rewrote history");
  EXPECT_EQ(r.timestamp_audit.size(), 2u);
}

// Two ways to fall short of proof without a disproof. The first answer has an error text but is
// marked unavailable, and the second has no error but is inconsistent. Neither may yield an error,
// yet each keeps `timestamp_audited` false.
TEST_F(AuditTimestampsTest, UnavailableAndUnprovenAreNoError) {
  int n = 0;
  VerifyOptions options{.audit = true};
  options.auditor = [&n](const Context&, const timestamp::TimestampProof&) {
    timestamp::AuditResult a;
    if (++n == 1) {
      a.unavailable = true;
      a.error = "audit: transparency log unavailable: refused";
    } else {
      a.included = true;
      a.consistent = false;  // not disproved by an error, but not proven either
    }
    return a;
  };
  Result r;
  EXPECT_EQ(AuditTimestamps(r, Tokens(2), tsa_->Resolver(), options), "");
  EXPECT_TRUE(r.timestamp_audit_unavailable);
  EXPECT_FALSE(r.timestamp_audited);
}

// "did:web:x#a#pq" has to match "pq", which holds only if the last "#" is the one that counts.
// Letter case matters, and a document without references matches no key.
TEST(KeyInAssertionMethodTest, ComparesTheFragmentAfterTheLastHash) {
  didcore::DIDDocument doc;
  doc.assertion_method = std::vector<std::string>{"did:web:x#active", "did:web:x#a#pq", "active-2"};
  EXPECT_TRUE(KeyInAssertionMethod(doc, "active"));
  EXPECT_TRUE(KeyInAssertionMethod(doc, "pq"));
  EXPECT_FALSE(KeyInAssertionMethod(doc, "active-2"));  // no "#"
  EXPECT_FALSE(KeyInAssertionMethod(doc, "Active"));
  EXPECT_FALSE(KeyInAssertionMethod(didcore::DIDDocument{}, "active"));
}

}  // namespace
}  // namespace quorvane::verifier
