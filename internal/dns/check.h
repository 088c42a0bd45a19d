// Corroboration of a did:web identity through its own DNS zone: a URI record under "_did.<domain>." that names
// the DID, and TLSA records (3 1 0) that carry the domain's signing keys as SubjectPublicKeyInfo DER in hex
// (the set-up publishes the document's active key; the verifier judges the key that signed by them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "platform/errors/errors.h"
#include "platform/dns/exchange.h"
#include "platform/dns/message.h"

namespace quorvane::dns {

// The numbers are part of the record of a verification; keep them.
enum class DNSCheckResult : int {
  kAbsent = 0,   // no record of the type asked (also: no such name, or no #active key to compare with)
  kFail = 1,     // records of that type, none matching
  kPass = 2,     // a record matches
  kUnknown = 3,  // the question got no usable answer (network, time-out, resolver failure)
};

// State is "absent", "fail", "pass" or "unknown".
std::string_view State(DNSCheckResult result);

// DNSCheck is a check's outcome; the error explains an "unknown" or "absent" result where there is more to say.
struct DNSCheck {
  DNSCheckResult result = DNSCheckResult::kUnknown;
  std::optional<errors::Error> error;

  std::string_view State() const { return dns::State(result); }
};

// Query asks one question and gives the checked answer. The default one is Exchange over UDP (TCP when the
// answer is truncated) to Options::resolver.
using Query = std::function<errors::Result<dnsclient::Response>(const dnsclient::Question&)>;

struct Options {
  // The recursive resolver: "host" (port 53), "host:port" or "[v6]:port". Tests aim it at a local server.
  std::string resolver = std::string(build::kDNSResolver);
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  int retries = 0;
  // Replaces the whole exchange when set; resolver, timeout and retries are then unused.
  Query query;
  // Why `resolver` cannot be used, in the words of the setting it came from. When set, no question is
  // asked: every check is "unknown" with this text as its error.
  std::string resolver_problem;
};

// The DNS checks ask the deployment's recursive resolver unless QUORVANE_DNS_RESOLVER names another
// ("host", "host:port" or "[v6]:port"): for networks where only the local resolver answers, and for tests.
inline constexpr std::string_view kResolverVariable = "QUORVANE_DNS_RESOLVER";

// ResolverFromEnvironment gives the resolver the checks of a verification ask: QUORVANE_DNS_RESOLVER when it is
// set and not empty, else the deployment's.
std::string ResolverFromEnvironment();

// OptionsFromEnvironment gives the options of a verification's checks: ResolverFromEnvironment, and when
// QUORVANE_DNS_RESOLVER holds something that is no resolver address (a host name, a bad port, any other
// text), resolver_problem saying that the setting cannot be used and what it must be.
Options OptionsFromEnvironment();

// OwnerName is "_did.<domain>." with one trailing dot of the domain removed first.
std::string OwnerName(std::string_view domain);

// Only records that stand under the owner name asked count (names compared in any ASCII letter case); others
// in an answer are passed over.
//
// CheckURIRecordDetail asks for URI records at the owner name and passes when one's target, with double
// quotes stripped from both ends, equals `expected_did` exactly. The verifier passes the domain's own DID
// ("did:web:" + domain), also for a signer DID with a path.
DNSCheck CheckURIRecordDetail(std::string_view domain, std::string_view expected_did, const Options& options = {});

// CheckTLSARecordDetail asks for TLSA records at the owner name and passes when a 3 1 0 record carries
// `active_key_hex`, compared in upper case. When the active key could not be found (the error of
// ActiveKeyDERHex), the result is "absent" with that error and no question is asked.
DNSCheck CheckTLSARecordDetail(std::string_view domain, const errors::Result<std::string>& active_key_hex,
                               const Options& options = {});

// TLSAKeys asks once for the TLSA records at the owner name and gives the certificate data of its 3 1 0
// records in upper-case hex, in answer order; records with other parameters (a digest, a CA) say nothing
// about a key and are left out. A failed exchange is the error "DNS TLSA query failed".
errors::Result<std::vector<std::string>> TLSAKeys(std::string_view domain, const Options& options = {});

// TLSAState is what the 3 1 0 keys of one answer say about `key_hex` (any letter case): "pass" when one is
// that key, "fail" when there are others, "absent" when there are none.
DNSCheckResult TLSAState(std::span<const std::string> keys, std::string_view key_hex);

// CheckTLSAAgainstKey tells whether a 3 1 0 TLSA record at the owner name carries `key_hex` (a key from a DID
// document's key history); a failed exchange is the error "DNS TLSA query failed".
errors::Result<bool> CheckTLSAAgainstKey(std::string_view domain, std::string_view key_hex,
                                         const Options& options = {});

// DomainFromDID is the host part of a did:web DID as didcore::WebHost takes it, as written (a port's "%3A"
// stays); empty for any other DID, and for a text that is no DID.
std::string DomainFromDID(std::string_view did);

}  // namespace quorvane::dns
