// Every verdict combination from hand-built results: the authenticity decision table, the trust states,
// and the badge, colour and texts that Verdict takes from the tier that decides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/verifier/result.h"
#include "platform/json/binding.h"

namespace quorvane::verifier {
namespace {

using ::testing::HasSubstr;

// Builds Result values by hand, passes them through FinalizeResult and compares the authenticity
// fields, the Verdict and the JSON form with exact texts. Checks sets the check and DNS fields and
// TrustOf supplies a recognisable trust tier, so a test can tell which tier a verdict took its
// words from. No network or registry is involved: the DNS states are plain words placed in the
// Result. The one case that skips FinalizeResult is the unsigned document, whose state is set by
// hand.
constexpr std::string_view kPlainDid = "did:web:example.com";
// The segments after the host make this a path DID, for which a failed DNS record is no
// contradiction.
constexpr std::string_view kPathDid = "did:web:example.com:user:alice";

constexpr std::string_view kCorroboratedText =
    "The document is genuine and unmodified. DNS records under the signer's domain independently confirm the "
    "signing key.";
// The form without a reason, ending in a full stop; when dns_detail is filled, a colon and the
// detail take that place.
constexpr std::string_view kUncheckedText =
    "The document is genuine and unmodified. Whether DNS corroborates the signing key could not be checked.";
// Shared by records that are absent and by DNS that was not checked at all, since the code words
// both alike.
constexpr std::string_view kUnpublishedText =
    "The document is genuine and unmodified. The signing key is asserted only by the DID document; no DNS "
    "corroboration is published.";
constexpr std::string_view kInvalidText =
    "The signature does not match the document. The file has been modified since it was signed, or the "
    "signature is not valid for this key.";

// Checks builds a result whose four checks are as given and whose DNS states are set as the verifier sets
// them (the booleans follow the states).
Result Checks(bool doc, bool manifest, bool signature, bool resolved, std::string_view uri, std::string_view tlsa,
              std::string_view did = kPlainDid) {
  Result r;
  r.document_integrity = doc;
  r.manifest_integrity = manifest;
  r.signature_valid = signature;
  r.did_resolved = resolved;
  r.signer_did = std::string(did);
  r.dns_uri_state = std::string(uri);
  r.dns_tlsa_state = std::string(tlsa);
  // The states "fail", "unknown" and the empty string leave both the valid and the missing flag
  // false. The key id, the named keys and the DNS detail stay empty as well, so the texts appear
  // in their shortest form unless a test fills them.
  r.dns_uri_valid = uri == "pass";
  r.dns_uri_missing = uri == "absent";
  r.dns_tlsa_valid = tlsa == "pass";
  r.dns_tlsa_missing = tlsa == "absent";
  return r;
}

Trust TrustOf(std::string_view state) {
  Trust t;
  t.state = std::string(state);
  // The state is part of the headline, so "trust headline REVOKED" in a verdict proves that it
  // came from this tier and for this state.
  t.headline = "trust headline " + std::string(state);
  t.explanation = "trust explanation";
  // A trusted signer needs no advice. The other states get a fixed text that can be recognised in
  // the verdict.
  t.remediation = state == kTrusted ? "" : "trust remediation";
  return t;
}

// The rows follow the order of decision. One failed check is enough for INVALID even when both DNS
// records pass; then come the contradictions, which win over an unknown record; and last the
// authentic results, which differ only in binding and explanation. The same pair "fail" and "fail"
// is INCONSISTENT for the plain DID and AUTHENTIC for the path DID.
TEST(EvaluateAuthenticityTest, DecisionTable) {
  const struct {
    std::string_view name;
    Result in;
    std::string_view state;
    std::string_view binding;
    // Empty in the inconsistent rows, whose explanation is built from the contradictions and is
    // checked by its beginning instead.
    std::string_view explanation;
    // Compared as a whole list, so the order matters too: the URI sentence stands before the TLSA
    // one.
    std::vector<std::string> contradictions;
  } kCases[] = {
      {"document changed", Checks(false, true, true, true, "pass", "pass"), kInvalid, kDeclared, kInvalidText, {}},
      {"manifest broken", Checks(true, false, true, true, "pass", "pass"), kInvalid, kDeclared, kInvalidText, {}},
      {"payload proof bad", Checks(true, true, false, true, "", ""), kInvalid, kDeclared, kInvalidText, {}},
      {"DID unresolved", Checks(true, true, true, false, "", ""), kInvalid, kDeclared, kInvalidText, {}},
      {"URI fail", Checks(true, true, true, true, "fail", "pass"), kInconsistent, kDeclared, "",
       {"the DNS URI record names a different DID than the signer"}},
      {"TLSA fail", Checks(true, true, true, true, "pass", "fail"), kInconsistent, kDeclared, "",
       {"the DNS TLSA record names a different signing key"}},
      {"both fail, URI first", Checks(true, true, true, true, "fail", "fail"), kInconsistent, kDeclared, "",
       {"the DNS URI record names a different DID than the signer",
        "the DNS TLSA record names a different signing key"}},
      {"fail beats unknown", Checks(true, true, true, true, "unknown", "fail"), kInconsistent, kDeclared, "",
       {"the DNS TLSA record names a different signing key"}},
      {"path DID: fail is no contradiction", Checks(true, true, true, true, "fail", "fail", kPathDid), kAuthentic,
       kDeclared,
       "The document is genuine and unmodified. The signing key is asserted only by the DID document; the DNS "
       "records of its domain name other keys, and no did.json.vrfy signed under one of them vouches for it.",
       {}},
      {"path DID: TLSA absent", Checks(true, true, true, true, "pass", "absent", kPathDid), kAuthentic, kDeclared,
       kUnpublishedText, {}},
      {"path DID corroborated", Checks(true, true, true, true, "pass", "pass", kPathDid), kAuthentic,
       kCorroborated, kCorroboratedText, {}},
      {"both pass", Checks(true, true, true, true, "pass", "pass"), kAuthentic, kCorroborated, kCorroboratedText,
       {}},
      {"TLSA unknown", Checks(true, true, true, true, "pass", "unknown"), kAuthentic, kDeclared, kUncheckedText, {}},
      {"URI unknown", Checks(true, true, true, true, "unknown", "absent"), kAuthentic, kDeclared, kUncheckedText,
       {}},
      {"path DID fail beside unknown", Checks(true, true, true, true, "fail", "unknown", kPathDid), kAuthentic,
       kDeclared, kUncheckedText, {}},
      {"TLSA absent", Checks(true, true, true, true, "pass", "absent"), kAuthentic, kDeclared, kUnpublishedText,
       {}},
      {"both absent", Checks(true, true, true, true, "absent", "absent"), kAuthentic, kDeclared, kUnpublishedText,
       {}},
      {"DNS not checked", Checks(true, true, true, true, "", ""), kAuthentic, kDeclared, kUnpublishedText, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const and FinalizeResult writes into its argument, so each row works on a copy.
    Result r = c.in;
    // Going through FinalizeResult and not calling EvaluateAuthenticity directly also covers how
    // the path flag is derived from signer_did.
    FinalizeResult(r);
    EXPECT_EQ(r.authenticity.state, c.state);
    EXPECT_EQ(r.authenticity.binding, c.binding);
    EXPECT_EQ(r.authenticity.contradictions, c.contradictions);
    // Headline and remediation depend on the state alone, so they are checked here once for each
    // state and not repeated in every row.
    if (c.state == kInvalid) {
      EXPECT_EQ(r.authenticity.headline, "Not authentic");
      EXPECT_EQ(r.authenticity.remediation,
                "Do not rely on this document. Request a freshly signed copy directly from the sender.");
    } else if (c.state == kInconsistent) {
      EXPECT_EQ(r.authenticity.headline, "Records disagree — investigate");
      // Each inconsistent row lists at least one contradiction, otherwise this index would be out
      // of range. With two of them only the first is looked for here; how they are joined is
      // checked in the next test.
      EXPECT_THAT(r.authenticity.explanation, HasSubstr("The signature is valid, but " + c.contradictions[0]));
      EXPECT_EQ(r.authenticity.remediation,
                "Confirm with the sender through a separate channel before relying on this document. If you "
                "operate this domain, check the _did TLSA record against your active key.");
    } else {
      EXPECT_EQ(r.authenticity.headline, "Authentic");
      EXPECT_EQ(r.authenticity.remediation, "");
    }
    if (!c.explanation.empty()) {
      EXPECT_EQ(r.authenticity.explanation, c.explanation);
    }
  }
}

TEST(EvaluateAuthenticityTest, TwoContradictionsJoinInTheExplanation) {
  // With both records failing, the two sentences are linked by ", and " inside one explanation,
  // and the closing remark about rotation and compromise appears once.
  Result r = Checks(true, true, true, true, "fail", "fail");
  FinalizeResult(r);
  EXPECT_EQ(r.authenticity.explanation,
            "The signature is valid, but the DNS URI record names a different DID than the signer, and the DNS "
            "TLSA record names a different signing key. This is most often a key rotated without updating DNS — "
            "but it is also exactly what a compromise looks like.");
}

// What the verifier itself knows about a DNS outcome reaches the texts people read: the date of a retired key
// that DNS still names, and why DNS could not be asked (the verdict's explanation too, when trust speaks).
TEST(EvaluateAuthenticityTest, WhatDNSCouldNotSayOrStillSays) {
  const struct {
    std::string_view name;
    // Read only when the TLSA state is "fail"; in the last row it is false and the record is
    // unknown.
    bool retired_key;
    // An empty date switches to the wording "a key this DID document retired". The date with a
    // line break shows that the control is dropped and the rest kept: "2026\n[ok]" becomes
    // "2026[ok]".
    std::string retired_on;
    std::string detail;
    std::string_view uri, tlsa;
    // The explanation of the authenticity tier. Since no named keys are set in these rows, the
    // contradiction ends after the part about the retired key.
    std::string explanation;
  } kCases[] = {
      {"a retired key with its date", true, "2026-01-05T00:00:00Z", "", "pass", "fail",
       "The signature is valid, but the DNS TLSA record names a different signing key: it still names the key "
       "retired on 2026-01-05T00:00:00Z. This is most often a key rotated without updating DNS — but it is also "
       "exactly what a compromise looks like."},
      {"a retired key without a date", true, "", "", "pass", "fail",
       "The signature is valid, but the DNS TLSA record names a different signing key: it still names a key this "
       "DID document retired. This is most often a key rotated without updating DNS — but it is also exactly what "
       "a compromise looks like."},
      {"a date with a line break", true, "2026\n[ok]", "", "pass", "fail",
       "The signature is valid, but the DNS TLSA record names a different signing key: it still names the key "
       "retired on 2026[ok]. This is most often a key rotated without updating DNS — but it is also exactly what a "
       "compromise looks like."},
      {"the resolver setting", false, "", "the setting is wrong", "unknown", "unknown",
       "The document is genuine and unmodified. Whether DNS corroborates the signing key could not be checked: "
       "the setting is wrong."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result r = Checks(true, true, true, true, c.uri, c.tlsa);
    r.dns_tlsa_retired_key = c.retired_key;
    r.dns_tlsa_retired_on = c.retired_on;
    r.dns_detail = c.detail;
    // Trust is given to every row, but matters only in the authentic one: the inconsistent rows
    // must ignore it even though it says trusted.
    r.trust = TrustOf(kTrusted);
    FinalizeResult(r);
    EXPECT_EQ(r.authenticity.explanation, c.explanation);
    const VerdictSummary v = r.Verdict();
    // The rows without a detail are the inconsistent ones, so their verdict repeats the
    // authenticity text word for word. The row with a detail is authentic; there trust speaks and
    // the DNS reason is appended after a space, so the reader learns of it although the
    // authenticity text is not shown.
    if (c.detail.empty()) {
      EXPECT_EQ(v.explanation, r.authenticity.explanation);
    } else {
      EXPECT_EQ(v.explanation,
                "trust explanation Whether DNS corroborates the signing key could not be checked: " + c.detail + ".");
    }
  }
}

// A signature by a key DNS does not vouch for names that key, the keys DNS names, and what would vouch for it;
// the key id, which the sidecar gives, and the reason reach the text without their controls.
TEST(EvaluateAuthenticityTest, TheKeyThatSignedAndTheKeysDNSNames) {
  const struct {
    std::string_view name;
    // Given without "#", which the code puts in front: "k2" appears as "#k2" in the text, both as
    // the key that signed and as the key to be vouched for.
    std::string key_id;
    // These entries are complete phrases, some with their own "#" and some in words, and are
    // joined by " and ". In the retired row the list is not printed, yet it must be non-empty for
    // the signing key and the did.json.vrfy part to appear.
    std::vector<std::string> named;
    bool retired;
    // Completes the phrase after "but": an empty problem gives "none does", any other text is
    // quoted without its control characters, so "it\nbroke" becomes "itbroke".
    std::string problem;
    std::string contradiction;
  } kCases[] = {
      {"an added key", "k2", {"#active"}, false, "the one published is not signed under a key DNS names",
       "the DNS TLSA record names a different signing key: the document was signed with #k2, and DNS names "
       "#active; a did.json.vrfy beside the DID document, signed under a key DNS names, would vouch for #k2, but "
       "the one published is not signed under a key DNS names"},
      {"two keys, one the document does not hold", "hr", {"#active", "the key z6Mkx, which the DID document does not hold"},
       false, "",
       "the DNS TLSA record names a different signing key: the document was signed with #hr, and DNS names "
       "#active and the key z6Mkx, which the DID document does not hold; a did.json.vrfy beside the DID document, "
       "signed under a key DNS names, would vouch for #hr, but none does"},
      {"a retired key", "active", {"the key retired on 2026-01-05T00:00:00Z"}, true,
       "the host answered HTTP 404 for https://example.test/.well-known/did.json.vrfy",
       "the DNS TLSA record names a different signing key: it still names the key retired on "
       "2026-01-05T00:00:00Z, and the document was signed with #active; a did.json.vrfy beside the DID document, "
       "signed under a key DNS names, would vouch for #active, but the host answered HTTP 404 for "
       "https://example.test/.well-known/did.json.vrfy"},
      {"controls in the key id and the reason", "k\x1b[2J2", {"#active"}, false, "it\nbroke",
       "the DNS TLSA record names a different signing key: the document was signed with #k[2J2, and DNS names "
       "#active; a did.json.vrfy beside the DID document, signed under a key DNS names, would vouch for #k[2J2, "
       "but itbroke"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The URI record passes, so the TLSA sentence is the only contradiction and the list must hold
    // exactly one entry.
    Result r = Checks(true, true, true, true, "pass", "fail");
    r.key_id = c.key_id;
    r.dns_tlsa_named_keys = c.named;
    r.dns_tlsa_retired_key = c.retired;
    // The date is set together with the retired flag, as a date without the flag would not be
    // read.
    r.dns_tlsa_retired_on = c.retired ? "2026-01-05T00:00:00Z" : "";
    r.dns_tlsa_sidecar_problem = c.problem;
    FinalizeResult(r);
    EXPECT_EQ(r.authenticity.state, kInconsistent);
    EXPECT_EQ(r.authenticity.contradictions, std::vector<std::string>{c.contradiction});
  }
}

// Each row pairs one of three authenticity outcomes with a trust state. The failing outcomes keep
// their badge and colour whatever trust says, while for an authentic document the badge follows
// the trust state.
TEST(VerdictTest, EveryCombination) {
  const Result authentic = Checks(true, true, true, true, "pass", "pass");
  // One failed record is enough for INCONSISTENT, even though the TLSA record passes.
  const Result inconsistent = Checks(true, true, true, true, "fail", "pass");
  // Both DNS records pass here, which must not rescue a document whose own integrity check failed.
  const Result invalid = Checks(false, true, true, true, "pass", "pass");
  const struct {
    std::string_view name;
    Result base;
    std::string_view trust;  // empty: never evaluated
    std::string_view badge;
    std::string_view colour;
    std::string_view headline;
  } kCases[] = {
      {"invalid, never evaluated", invalid, "", "not_authentic", "red", "Not authentic"},
      {"invalid beats trusted", invalid, kTrusted, "not_authentic", "red", "Not authentic"},
      {"inconsistent, trusted", inconsistent, kTrusted, "inconsistent", "red", "Records disagree — investigate"},
      {"inconsistent, unlisted", inconsistent, kUnlisted, "inconsistent", "red", "Records disagree — investigate"},
      {"authentic, trusted", authentic, kTrusted, "trusted", "green", "trust headline TRUSTED"},
      {"authentic, revoked", authentic, kRevoked, "revoked", "red", "trust headline REVOKED"},
      {"authentic, unlisted", authentic, kUnlisted, "unlisted", "grey", "trust headline UNLISTED"},
      {"authentic, undetermined", authentic, kUndetermined, "trust_unknown", "yellow",
       "trust headline UNDETERMINED"},
      {"authentic, not assessed", authentic, kNotAssessed, "not_assessed", "grey", "trust headline NOT_ASSESSED"},
      {"authentic, unknown trust word", authentic, "MAYBE", "not_assessed", "grey", "trust headline MAYBE"},
      {"authentic, never evaluated", authentic, "", "not_assessed", "grey", "Not evaluated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result r = c.base;
    // Without a word the trust stays empty, so FinalizeResult has to fill it. That is why the
    // never evaluated row for an authentic document expects the headline "Not evaluated" and not
    // one from TrustOf.
    if (!c.trust.empty()) {
      r.trust = TrustOf(c.trust);
    }
    FinalizeResult(r);
    const VerdictSummary v = r.Verdict();
    EXPECT_EQ(v.badge, c.badge);
    EXPECT_EQ(v.colour, c.colour);
    EXPECT_EQ(v.headline, c.headline);
    // The authenticity tier supplies the texts unless the document is authentic. The exact
    // comparison with the trust explanation holds because no row sets dns_detail, which would be
    // appended to it.
    const bool from_authenticity = r.authenticity.state != kAuthentic;
    EXPECT_EQ(v.explanation, from_authenticity ? r.authenticity.explanation : r.trust.explanation);
    EXPECT_EQ(v.remediation, from_authenticity ? r.authenticity.remediation : r.trust.remediation);
    EXPECT_EQ(r.Verdict(), v);  // reads only
  }
}

// FinalizeResult is left out here, as it would recompute the authenticity and replace kUnsigned.
// The trusted tier must have no effect: the badge is grey and the texts are those set by hand,
// with the remediation empty because none was set.
TEST(VerdictTest, UnsignedComesFromAuthenticity) {
  Result r;
  r.authenticity.state = std::string(kUnsigned);
  r.authenticity.headline = "No signature";
  r.authenticity.explanation = "This document carries no signature.";
  r.trust = TrustOf(kTrusted);
  const VerdictSummary v = r.Verdict();
  EXPECT_EQ(v.badge, "unsigned");
  EXPECT_EQ(v.colour, "grey");
  EXPECT_EQ(v.headline, "No signature");
  EXPECT_EQ(v.explanation, "This document carries no signature.");
  EXPECT_EQ(v.remediation, "");
}

// With every check failed and trust never evaluated, the trust tier still ends with a state, a
// headline and an explanation, so a reader of the Result finds no blank tier. The verdict
// nevertheless comes from authenticity.
TEST(FinalizeResultTest, UnevaluatedTrustIsNotAssessed) {
  Result r = Checks(false, false, false, false, "", "");
  // The error text has no part in the trust texts or the badge, which are derived from the check
  // fields and the states.
  r.error = "document has been modified";
  FinalizeResult(r);
  EXPECT_EQ(r.trust.state, kNotAssessed);
  EXPECT_EQ(r.trust.headline, "Not evaluated");
  EXPECT_EQ(r.trust.explanation, "Trust was not evaluated because the document did not pass authenticity checks.");
  EXPECT_EQ(r.trust.remediation, "");
  EXPECT_EQ(r.trust.hops, 0);
  EXPECT_EQ(r.Verdict().badge, "not_authentic");
}

// All checks pass, but the state is preset to INVALID. The result must be AUTHENTIC, because the
// ruling is computed from the checks and not from what was stored. Trust is treated the other way
// round and keeps a state it already has.
TEST(FinalizeResultTest, ReplacesAStaleAuthenticity) {
  Result r = Checks(true, true, true, true, "pass", "pass");
  r.authenticity.state = std::string(kInvalid);
  r.trust = TrustOf(kUnlisted);
  FinalizeResult(r);
  EXPECT_EQ(r.authenticity.state, kAuthentic);
  EXPECT_EQ(r.trust.headline, "trust headline UNLISTED");  // an evaluated trust stays
}

// Compares the whole text, so key names, their order and the omissions are all fixed. Remediation
// and contradictions are empty here and leave no key, whereas false checks, zero hops and the
// empty keyId and timestamp are written. A field added to the encoding shows up as a difference
// unless it is omitted when empty.
TEST(ResultJsonTest, KeysAndOmissions) {
  Result r = Checks(true, true, true, true, "", "");
  r.signer_did = "did:web:example.com";
  FinalizeResult(r);
  const std::string text = json::WriteCompact(json::Encode(r), false);
  EXPECT_EQ(text,
            R"({"documentIntegrity":true,"manifestIntegrity":true,"signatureValid":true,"didResolved":true,)"
            R"("dnsUriValid":false,"dnsTlsaValid":false,"trustRegistryAuthorized":false,)"
            R"("authenticity":{"state":"AUTHENTIC","binding":"DECLARED","headline":"Authentic","explanation":)"
            R"("The document is genuine and unmodified. The signing key is asserted only by the DID document; )"
            R"(no DNS corroboration is published."},"trust":{"state":"NOT_ASSESSED","hops":0,"headline":)"
            R"("Not evaluated","explanation":"Trust was not evaluated because the document did not pass )"
            R"(authenticity checks."},"signerDid":"did:web:example.com","keyId":"","timestamp":""})");
}

}  // namespace
}  // namespace quorvane::verifier
