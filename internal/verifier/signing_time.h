// The authoritative signing time from trusted timestamp authorities, the transparency-log audit of the
// tokens that gave it, and the small DID-document check around the choice of the verifying key.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "internal/dns/check.h"
#include "internal/timestamp/exchange.h"
#include "internal/verifier/options.h"
#include "internal/verifier/result.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::verifier {

// AuthoritativeTime is what the trusted tokens of one sidecar establish.
struct AuthoritativeTime {
  std::string time;   // the verified signing time; else the fallback the caller passed
  bool verified = false;
  std::vector<std::string> authorities;  // verificationMethod of every verified token, in sidecar order
  std::vector<std::string> unavailable;  // DIDs of TSAs that could not be resolved (may repeat)
  std::vector<timestamp::TimestampProof> tokens;  // the verified tokens, in sidecar order
  std::chrono::nanoseconds spread{0};             // latest minus earliest verified time
  std::string conflict;  // the disagreement message
  std::string error;     // why the trusted time failed outright
  // With a verified time: why it is unconfirmed, when every authority that vouches for it is one the
  // tree-head store holds evidence against (see HoldEvidenceAgainst); else empty.
  std::string unconfirmed;
};

// ResolveAuthoritativeTime counts only tokens of trusted TSAs (at most 8 tokens in all), each distinct token
// once; one trusted token that fails verification fails the whole time, an unresolvable TSA counts neither
// way, and the verified times must agree within `max_drift`.
AuthoritativeTime ResolveAuthoritativeTime(const vrfy::VrfyDocument& sidecar, std::string_view manifest_signature,
                                           std::string_view fallback_time, std::span<const std::string> trusted,
                                           const timestamp::DIDResolver& resolver,
                                           std::chrono::nanoseconds max_drift);

// HoldEvidenceAgainst sets `at.unconfirmed` when the time is verified and the head store (in `store_dir`)
// holds evidence against the log of every authority whose token gave it: such a time may have been made by
// whoever holds the authority's new key, so it cannot unlock a retired key.
void HoldEvidenceAgainst(AuthoritativeTime& at, const timestamp::DIDResolver& resolver,
                         const std::filesystem::path& store_dir);

// TSADIDTrusted: the text before the first "#" (all of it without one) is one of the trusted DIDs exactly.
bool TSADIDTrusted(std::string_view verification_method, std::span<const std::string> trusted);

// AuditTimestamps audits the verified tokens when options.audit is set and appends to the result's audit
// fields. It gives the error text of the first disproved token, or empty.
std::string AuditTimestamps(Result& result, std::span<const timestamp::TimestampProof> tokens,
                            const timestamp::DIDResolver& resolver, const VerifyOptions& options,
                            const Context& ctx = {});

// KeyInAssertionMethod: some assertionMethod reference has a "#" and its text after the last "#" is the key id.
bool KeyInAssertionMethod(const didcore::DIDDocument& doc, std::string_view key_id);

}  // namespace quorvane::verifier
