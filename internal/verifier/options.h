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

struct PublishedDocument;  // key_vouching.h

// Context bounds a whole verification: a deadline and a cancel flag. Each network step keeps its own time-out
// and is cut short to what is left of the deadline; what is still unanswered then counts as unavailable.
using Context = timestamp::Context;

// All the network work of one verification (DID documents, DNS, timestamp authorities, their logs,
// registries) shares one deadline: 30 s unless QUORVANE_VERIFY_DEADLINE gives another as a duration text
// above zero ("2s", "1500ms"); a value that is no such text leaves 30 s.
inline constexpr std::chrono::seconds kDefaultDeadline{30};
inline constexpr std::string_view kDeadlineVariable = "QUORVANE_VERIFY_DEADLINE";
std::chrono::nanoseconds DeadlineFromEnvironment();
// DeadlineProblem says why QUORVANE_VERIFY_DEADLINE cannot be used ("QUORVANE_VERIFY_DEADLINE \"abc\" cannot be
// used: ..., so 30s is used"); empty when it is not set or is usable.
std::string DeadlineProblem();

inline constexpr std::chrono::seconds kDefaultTSAMaxDrift{60};
// More tokens than this fail the trusted time outright; the limit bounds the network work of one call.
inline constexpr std::size_t kMaxTimestampProofs = 8;

// Auditor audits one verified token against its TSA's transparency log; it must always give a result.
using Auditor = std::function<timestamp::AuditResult(const Context& ctx, const timestamp::TimestampProof& token)>;

// DefaultTrustedTSAs is the one DID of the deployment's production timestamp authority.
const std::vector<std::string>& DefaultTrustedTSAs();

struct VerifyOptions {
  bool skip_document_check = false;  // Verify only: do not look for the document or hash it
  // The signer's did.json and did.json.vrfy when the caller already holds them as published (a check of that
  // very document): DNS vouching judges those bytes and fetches no second copy, which could differ.
  const PublishedDocument* published = nullptr;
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
  // How long the verification's network work may take in all; not above zero: DeadlineFromEnvironment().
  std::chrono::nanoseconds deadline{0};

  // TrustedTSAs, TSAMaxDrift, TSAResolver and Deadline apply the defaults.
  std::vector<std::string> TrustedTSAs() const;
  std::chrono::nanoseconds TSAMaxDrift() const;
  timestamp::DIDResolver TSAResolver() const;
  std::chrono::nanoseconds Deadline() const;
};

// StartContext gives the context of a verification that starts now: its deadline is options.Deadline() from
// now, or `outer`'s when that is earlier. A caller whose own network work is part of the verification (the
// fetch of the document it verifies) starts the context first, bounds that work by it and hands it on.
Context StartContext(const VerifyOptions& options, const Context& outer = {});

// Expired: the context's deadline has passed or it was cancelled.
bool Expired(const Context& ctx);

// RanOut is Expired, or the deadline is at most kClockSlack away. A request cut to the deadline ends by its
// client's own clock (libcurl's, the resolver's), which may reach the deadline a little before this one does:
// a request that ended unanswered when RanOut holds ended by the deadline.
inline constexpr std::chrono::milliseconds kClockSlack{50};
bool RanOut(const Context& ctx);

// TimeLeft is `normal`, or what is left of the context's deadline when that is shorter; never below 1 ms,
// because a zero time-out reads as "no limit" in the clients.
std::chrono::milliseconds TimeLeft(const Context& ctx, std::chrono::milliseconds normal);

// OutOfTime is the text that stands for an answer the deadline cut: "no answer within the verification's
// time limit of 30s".
std::string OutOfTime(const VerifyOptions& options);

}  // namespace quorvane::verifier
