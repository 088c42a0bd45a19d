// Tier 1 from the check fields, the clean-up at the end of every verification, and the verdict summary.
#include <string>
#include <vector>

#include "internal/verifier/result.h"
#include "internal/verifier/text.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"

namespace quorvane::verifier {
namespace {

// Turns the check fields of a Result into an authenticity ruling, and that ruling together with
// the trust outcome into one badge with its texts. FinalizeResult comes first: it computes the
// authenticity and gives a trust tier that was never evaluated a definite state. Verdict then only
// reads the two tiers, and trust gets a say once authenticity raises no objection. Several texts
// from outside, such as the key id and the DNS detail, lose their control characters before they
// enter a sentence.
constexpr std::string_view kStateFail = "fail";
constexpr std::string_view kStateUnknown = "unknown";

// TLSAContradiction says that the TLSA records name another key than the one that signed: which key signed,
// which keys DNS names, and what would have vouched for the one that signed.
std::string TLSAContradiction(const Result& result) {
  // The sentence grows in up to three parts: this claim, what DNS names instead, and what would
  // vouch for the key that signed. With no retired key and no named keys it stays at this claim.
  std::string out = "the DNS TLSA record names a different signing key";
  const bool described = !result.dns_tlsa_named_keys.empty();
  // The "#" is added here, so a key_id of "k2" reads "#k2"; the entries of dns_tlsa_named_keys are
  // joined as they stand and bring their own.
  const std::string signed_with = "#" + text::TerminalSafe(result.key_id, text::Controls::kDrop);
  // A retired key is tested first because it explains the mismatch by itself. The named keys are
  // then not listed again, only the key that signed is added.
  if (result.dns_tlsa_retired_key) {
    out += result.dns_tlsa_retired_on.empty()
               ? ": it still names a key this DID document retired"
               : text::Sprintf(": it still names the key retired on %s",
                               text::TerminalSafe(result.dns_tlsa_retired_on, text::Controls::kDrop));
    if (described) {
      out += text::Sprintf(", and the document was signed with %s", signed_with);
    }
  } else if (described) {
    out += text::Sprintf(": the document was signed with %s, and DNS names %s", signed_with,
                         text::Join(result.dns_tlsa_named_keys, " and "));
  }
  if (described) {
    out += text::Sprintf(
        "; a did.json.vrfy beside the DID document, signed under a key DNS names, would vouch for %s, but %s",
        signed_with,
        result.dns_tlsa_sidecar_problem.empty()
            ? std::string("none does")
            : text::TerminalSafe(result.dns_tlsa_sidecar_problem, text::Controls::kDrop));
  }
  return out;
}

}  // namespace

// The order of the tests is the rule: a failed check ends it before DNS is looked at, a
// contradiction comes before an unknown, and corroboration needs both records.
Authenticity EvaluateAuthenticity(const Result& result, bool path_did) {
  Authenticity a;
  if (!result.document_integrity || !result.manifest_integrity || !result.signature_valid || !result.did_resolved) {
    a.state = kInvalid;
    a.binding = kDeclared;
    a.headline = "Not authentic";
    a.explanation =
        "The signature does not match the document. The file has been modified since it was signed, or the "
        "signature is not valid for this key.";
    a.remediation = "Do not rely on this document. Request a freshly signed copy directly from the sender.";
    return a;
  }

  std::vector<std::string> contradictions;
  // Below a domain, the records describe the domain's keys and not those of this DID, so a failed
  // comparison proves no conflict and is handled further down.
  if (!path_did) {
    // The URI record goes first, which fixes the order in the list and in the joined explanation.
    if (result.dns_uri_state == kStateFail) {
      contradictions.emplace_back("the DNS URI record names a different DID than the signer");
    }
    if (result.dns_tlsa_state == kStateFail) {
      contradictions.push_back(TLSAContradiction(result));
    }
  }
  if (!contradictions.empty()) {
    a.state = kInconsistent;
    a.binding = kDeclared;
    a.headline = "Records disagree — investigate";
    a.explanation = text::Sprintf(
        "The signature is valid, but %s. This is most often a key rotated without updating DNS — but it is also "
        "exactly what a compromise looks like.",
        text::Join(contradictions, ", and "));
    a.remediation =
        "Confirm with the sender through a separate channel before relying on this document. If you operate "
        "this domain, check the _did TLSA record against your active key.";
    // Moved last, because the explanation above is joined from the same list.
    a.contradictions = std::move(contradictions);
    return a;
  }

  a.state = kAuthentic;
  a.headline = "Authentic";
  // Both records must pass. One pass beside an absent record is not corroboration and ends in the
  // last branch. A path DID can be corroborated too.
  if (result.dns_uri_valid && result.dns_tlsa_valid) {
    a.binding = kCorroborated;
    a.explanation =
        "The document is genuine and unmodified. DNS records under the signer's domain independently confirm "
        "the signing key.";
  } else if (result.dns_uri_state == kStateUnknown || result.dns_tlsa_state == kStateUnknown) {
    // One unknown record is enough to get here, also for a path DID whose other record failed: an
    // unfinished check must not read as "nothing published".
    a.binding = kDeclared;
    a.explanation = "The document is genuine and unmodified. Whether DNS corroborates the signing key could not be checked";
    a.explanation += result.dns_detail.empty()
                         ? "."
                         : ": " + text::TerminalSafe(result.dns_detail, text::Controls::kDrop) + ".";
  } else if (path_did && result.dns_tlsa_state == kStateFail) {
    // The domain's records name the domain's keys; they say nothing for a key of a DID below it.
    a.binding = kDeclared;
    a.explanation =
        "The document is genuine and unmodified. The signing key is asserted only by the DID document; the DNS "
        "records of its domain name other keys, and no did.json.vrfy signed under one of them vouches for it.";
  } else {
    // Left for the cases where DNS adds nothing: records absent, one passing beside an absent one,
    // or DNS not checked and both states empty.
    a.binding = kDeclared;
    a.explanation =
        "The document is genuine and unmodified. The signing key is asserted only by the DID document; no DNS "
        "corroboration is published.";
  }
  return a;
}

// The authenticity is always recomputed, so a state set earlier, kUnsigned included, is replaced.
// Trust is filled in only when its state is empty, and an evaluated trust stays untouched.
void FinalizeResult(Result& result) {
  result.authenticity = EvaluateAuthenticity(result, IsPathDID(result.signer_did));
  if (result.trust.state.empty()) {
    Trust t;
    t.state = kNotAssessed;
    t.headline = "Not evaluated";
    t.explanation = "Trust was not evaluated because the document did not pass authenticity checks.";
    result.trust = std::move(t);
  }
}

// Expects the authenticity state to be set: an empty one matches none of the three below and would
// leave the answer to trust.
VerdictSummary Result::Verdict() const {
  VerdictSummary v;
  const std::string& a = authenticity.state;
  if (a == kInvalid || a == kUnsigned || a == kInconsistent) {
    if (a == kInvalid) {
      v.badge = "not_authentic";
      v.colour = "red";
    } else if (a == kUnsigned) {
      v.badge = "unsigned";
      v.colour = "grey";
    } else {
      v.badge = "inconsistent";
      v.colour = "red";
    }
    v.headline = authenticity.headline;
    v.explanation = authenticity.explanation;
    v.remediation = authenticity.remediation;
    // Leaves before trust is read, so even a trusted signer cannot soften a failed authenticity.
    return v;
  }
  const std::string& t = trust.state;
  if (t == kRevoked) {
    v.badge = "revoked";
    v.colour = "red";
  } else if (t == kTrusted) {
    v.badge = "trusted";
    v.colour = "green";
  } else if (t == kUnlisted) {
    v.badge = "unlisted";
    v.colour = "grey";
  } else if (t == kUndetermined) {
    v.badge = "trust_unknown";
    v.colour = "yellow";
  } else {
    // Takes kNotAssessed and also any state not known here, so an unexpected word never turns
    // green.
    v.badge = "not_assessed";
    v.colour = "grey";
  }
  v.headline = trust.headline;
  v.explanation = trust.explanation;
  v.remediation = trust.remediation;
  // The trust tier speaks for an authentic document; why DNS could not be asked is this verifier's own
  // problem (its resolver setting, its time limit), so the verdict says it too.
  if (!dns_detail.empty()) {
    v.explanation += text::Sprintf(" Whether DNS corroborates the signing key could not be checked: %s.",
                                   text::TerminalSafe(dns_detail, text::Controls::kDrop));
  }
  return v;
}

}  // namespace quorvane::verifier
