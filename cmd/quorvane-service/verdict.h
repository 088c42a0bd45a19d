// How the verifying endpoints present a verification: the verdict keys of a reply, and the check that a
// signer's DID belongs to the signer's mail domain.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/verifier/result.h"
#include "platform/json/value.h"

namespace quorvane::service {

// Reply is a reply object under construction; a map, so its keys are written in sorted order.
using Reply = std::map<std::string, json::Value>;

// ApplyVerdict sets the verdict keys from `result` and its Verdict, replacing values already there:
// authenticity, binding, trust, badge, colour, headline, explanation, remediation (when not empty),
// trust_anchor and trust_path_type (trust TRUSTED only), timestamp_audit and timestamp_audited (when the
// audit produced entries) and timestamp_audit_unavailable (with them, only when true).
void ApplyVerdict(Reply& reply, const verifier::Result& result);

// CheckDIDDomainMismatch is true when the DID's host (for did:web; else its method name) and the e-mail's
// domain differ under case folding. Never for an empty DID or e-mail, a DID holding ":user:", or an e-mail
// without "@".
bool CheckDIDDomainMismatch(std::string_view did, std::string_view email);

// ReplyValue gives the reply as a JSON value.
json::Value ReplyValue(Reply reply);

}  // namespace quorvane::service
