// What a caller passes to a verification. The zero record means defaults everywhere.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/records.h"
#include "internal/dns/check.h"
#include "internal/timestamp/audit.h"
#include "internal/timestamp/exchange.h"

namespace quorvane::verifier {

// Context bounds a whole verification: a deadline and a cancel flag, both optional. Each network step
// keeps its own time-out and is cut short to what is left; with no deadline the steps run as they would.
using Context = timestamp::Context;

inline constexpr std::chrono::seconds kDefaultTSAMaxDrift{60};
// More tokens than this fail the trusted time outright; the limit bounds the network work of one call.
inline constexpr std::size_t kMaxTimestampProofs = 8;

// Auditor audits one verified token against its TSA's transparency log; it must always give a result.
using Auditor = std::function<timestamp::AuditResult(const Context& ctx, const timestamp::TimestampProof& token)>;

// DefaultTrustedTSAs is the one DID of the deployment's production timestamp authority.
const std::vector<std::string>& DefaultTrustedTSAs();

struct VerifyOptions {
  bool skip_document_check = false;  // Verify only: do not look for the document or hash it
  // A did.json that DID resolution may fall back to (the signer's and the timestamp authorities').
  std::string local_did_path;
  std::vector<std::string> trusted_tsas;  // empty: DefaultTrustedTSAs
  timestamp::DIDResolver tsa_resolver;    // empty: ResolveDID with local_did_path as fall-back
  std::chrono::nanoseconds tsa_max_drift{0};  // not above zero: 60 s
  bool audit = false;
  Auditor auditor;  // empty: AuditToken with a FileHeadStore in cache/tsa-log of the home directory
  std::vector<config::TrustRegistryRef> trust_registries;  // none: trust is NOT_ASSESSED
  // Asked for every address that the fetches of the signer's DID document and its domain's connect to; empty
  // allows all. A caller verifying for outside input uses it to keep those fetches off private networks.
  std::function<bool(const sockaddr*, socklen_t)> allow_address;

  // The recursive resolver and time-out of the DNS checks (the deployment's resolver by default).
  dns::Options dns;
  // The domain whose "_did" records are asked for, in place of the signer DID's own; the URI record must
  // still name the DID's own domain DID. Empty: the DID's domain (tests aim this at a zone they serve).
  std::string dns_domain;

  // TrustedTSAs, TSAMaxDrift and TSAResolver apply the defaults.
  std::vector<std::string> TrustedTSAs() const;
  std::chrono::nanoseconds TSAMaxDrift() const;
  timestamp::DIDResolver TSAResolver() const;
};

}  // namespace quorvane::verifier
