// The outcome of one verification and the verdict drawn from it.
//
// A Result holds every check of a verification and two tiers of verdict: Authenticity (is the document
// genuine, and how strongly is the key bound to the signer) and Trust (does a registry the user configured
// vouch for the signer). Verdict condenses them into the badge, colour and three texts shown to people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/timestamp/audit.h"
#include "platform/json/binding.h"

namespace quorvane::verifier {

// State vocabularies: text types whose values are upper-case words, compared exactly.
using AuthenticityState = std::string;
using BindingStrength = std::string;
using TrustState = std::string;

inline constexpr std::string_view kAuthentic = "AUTHENTIC";
inline constexpr std::string_view kInconsistent = "INCONSISTENT";
inline constexpr std::string_view kInvalid = "INVALID";
// No operation of the verifier produces it; Verdict maps it.
inline constexpr std::string_view kUnsigned = "UNSIGNED";

inline constexpr std::string_view kDeclared = "DECLARED";
inline constexpr std::string_view kCorroborated = "CORROBORATED";

inline constexpr std::string_view kTrusted = "TRUSTED";
inline constexpr std::string_view kRevoked = "REVOKED";
inline constexpr std::string_view kUnlisted = "UNLISTED";
inline constexpr std::string_view kUndetermined = "UNDETERMINED";
inline constexpr std::string_view kNotAssessed = "NOT_ASSESSED";

inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathDomain = "domain";
inline constexpr std::string_view kPQAlgo = "ML-DSA-44";

// Tier 1.
struct Authenticity {
  AuthenticityState state;
  BindingStrength binding;
  std::vector<std::string> contradictions;  // the DNS contradictions that made the state INCONSISTENT
  std::string headline;
  std::string explanation;
  std::string remediation;

  static constexpr auto JsonFields() {
    using A = Authenticity;
    return std::tuple{json::Field("state", &A::state), json::Field("binding", &A::binding),
                      json::Field("contradictions", &A::contradictions, json::kOmitEmpty),
                      json::Field("headline", &A::headline), json::Field("explanation", &A::explanation),
                      json::Field("remediation", &A::remediation, json::kOmitEmpty)};
  }
  friend bool operator==(const Authenticity&, const Authenticity&) = default;
};

// Tier 2.
struct Trust {
  TrustState state;
  std::string anchor;       // DID of the registry that decided (TRUSTED, REVOKED)
  std::string anchor_name;  // its configured name, or its DID
  std::vector<std::string> trust_path;
  std::string path_type;  // "direct" or "domain"
  std::int64_t hops = 0;  // 1 only when TRUSTED through the controlling domain
  std::string authorization;  // TRUSTED only: the action of the registry's answer
  bool from_cache = false;    // the deciding answer came from the answer cache (direct phase only)
  std::string cache_age;
  std::vector<std::string> subject_asserted;  // registries the signer's own document names; informational
  std::string headline;
  std::string explanation;
  std::string remediation;

  static constexpr auto JsonFields() {
    using T = Trust;
    return std::tuple{json::Field("state", &T::state),
                      json::Field("anchor", &T::anchor, json::kOmitEmpty),
                      json::Field("anchorName", &T::anchor_name, json::kOmitEmpty),
                      json::Field("trustPath", &T::trust_path, json::kOmitEmpty),
                      json::Field("pathType", &T::path_type, json::kOmitEmpty),
                      json::Field("hops", &T::hops),
                      json::Field("authorization", &T::authorization, json::kOmitEmpty),
                      json::Field("fromCache", &T::from_cache, json::kOmitEmpty),
                      json::Field("cacheAge", &T::cache_age, json::kOmitEmpty),
                      json::Field("subjectAsserted", &T::subject_asserted, json::kOmitEmpty),
                      json::Field("headline", &T::headline),
                      json::Field("explanation", &T::explanation),
                      json::Field("remediation", &T::remediation, json::kOmitEmpty)};
  }
  friend bool operator==(const Trust&, const Trust&) = default;
};

// VerdictSummary is what Verdict gives; Remediation may be empty.
struct VerdictSummary {
  std::string badge;
  std::string colour;
  std::string headline;
  std::string explanation;
  std::string remediation;
  friend bool operator==(const VerdictSummary&, const VerdictSummary&) = default;
};

// Result is one verification, owned by the call that made it and then by its caller.
struct Result {
  bool document_integrity = false;
  bool manifest_integrity = false;
  bool signature_valid = false;
  bool did_resolved = false;
  bool dns_uri_valid = false;
  bool dns_uri_missing = false;
  bool dns_tlsa_valid = false;
  bool dns_tlsa_missing = false;
  std::string dns_uri_state;   // "absent", "fail", "pass", "unknown"; empty when DNS was not checked
  std::string dns_tlsa_state;
  // TLSA "fail" because a record still names a key the DID document retired, and that key's retirement date.
  bool dns_tlsa_retired_key = false;
  std::string dns_tlsa_retired_on;
  // TLSA "pass" through the DID document's sidecar (did.json.vrfy) under a key a record names.
  bool dns_tlsa_through_sidecar = false;
  // TLSA "fail": how the keys the records name are called, and why no did.json.vrfy vouched for the key
  // that signed.
  std::vector<std::string> dns_tlsa_named_keys;
  std::string dns_tlsa_sidecar_problem;
  // Why a DNS check could not be made when the reason lies with this verifier: an unusable resolver
  // setting, or the verification's time limit.
  std::string dns_detail;
  bool trust_registry = false;  // Trust's state is TRUSTED
  bool pq_verified = false;
  std::string pq_algo;
  Authenticity authenticity;
  Trust trust;
  // Where the signer's DID document came from when the network could not give it: the local did.json,
  // or a cache snapshot of did_cache_age. Both false: fetched online.
  bool did_from_local = false;
  bool did_from_cache = false;
  std::string did_cache_age;
  bool trust_from_cache = false;
  std::string trust_cache_age;
  std::string signer_did;
  std::string key_id;
  std::string timestamp;  // the signer's own claimed time
  bool from_history = false;
  bool timestamp_verified = false;
  std::string timestamp_time;  // UTC, six fractional digits, "Z"
  std::vector<std::string> timestamp_authorities;
  std::int64_t timestamp_spread_ms = 0;
  bool timestamp_conflict = false;
  std::string timestamp_conflict_detail;
  std::vector<std::string> timestamp_unavailable;
  std::vector<timestamp::AuditResult> timestamp_audit;
  bool timestamp_audited = false;
  bool timestamp_audit_unavailable = false;
  std::string error;  // the first failed check, in words

  // Verdict reads the result only: badge, colour and texts from the tier that decides.
  VerdictSummary Verdict() const;

  static constexpr auto JsonFields() {
    using R = Result;
    return std::tuple{json::Field("documentIntegrity", &R::document_integrity),
                      json::Field("manifestIntegrity", &R::manifest_integrity),
                      json::Field("signatureValid", &R::signature_valid),
                      json::Field("didResolved", &R::did_resolved),
                      json::Field("dnsUriValid", &R::dns_uri_valid),
                      json::Field("dnsUriMissing", &R::dns_uri_missing, json::kOmitEmpty),
                      json::Field("dnsTlsaValid", &R::dns_tlsa_valid),
                      json::Field("dnsTlsaMissing", &R::dns_tlsa_missing, json::kOmitEmpty),
                      json::Field("dnsUriState", &R::dns_uri_state, json::kOmitEmpty),
                      json::Field("dnsTlsaState", &R::dns_tlsa_state, json::kOmitEmpty),
                      json::Field("dnsTlsaRetiredKey", &R::dns_tlsa_retired_key, json::kOmitEmpty),
                      json::Field("dnsTlsaRetiredOn", &R::dns_tlsa_retired_on, json::kOmitEmpty),
                      json::Field("dnsTlsaThroughSidecar", &R::dns_tlsa_through_sidecar, json::kOmitEmpty),
                      json::Field("dnsTlsaNamedKeys", &R::dns_tlsa_named_keys, json::kOmitEmpty),
                      json::Field("dnsTlsaSidecarProblem", &R::dns_tlsa_sidecar_problem, json::kOmitEmpty),
                      json::Field("dnsDetail", &R::dns_detail, json::kOmitEmpty),
                      json::Field("trustRegistryAuthorized", &R::trust_registry),
                      json::Field("pqVerified", &R::pq_verified, json::kOmitEmpty),
                      json::Field("pqAlgo", &R::pq_algo, json::kOmitEmpty),
                      json::Field("authenticity", &R::authenticity),
                      json::Field("trust", &R::trust),
                      json::Field("didFromLocal", &R::did_from_local, json::kOmitEmpty),
                      json::Field("didFromCache", &R::did_from_cache, json::kOmitEmpty),
                      json::Field("didCacheAge", &R::did_cache_age, json::kOmitEmpty),
                      json::Field("trustFromCache", &R::trust_from_cache, json::kOmitEmpty),
                      json::Field("trustCacheAge", &R::trust_cache_age, json::kOmitEmpty),
                      json::Field("signerDid", &R::signer_did),
                      json::Field("keyId", &R::key_id),
                      json::Field("timestamp", &R::timestamp),
                      json::Field("fromHistory", &R::from_history, json::kOmitEmpty),
                      json::Field("timestampVerified", &R::timestamp_verified, json::kOmitEmpty),
                      json::Field("timestampTime", &R::timestamp_time, json::kOmitEmpty),
                      json::Field("timestampAuthorities", &R::timestamp_authorities, json::kOmitEmpty),
                      json::Field("timestampSpreadMs", &R::timestamp_spread_ms, json::kOmitEmpty),
                      json::Field("timestampConflict", &R::timestamp_conflict, json::kOmitEmpty),
                      json::Field("timestampConflictDetail", &R::timestamp_conflict_detail, json::kOmitEmpty),
                      json::Field("timestampUnavailable", &R::timestamp_unavailable, json::kOmitEmpty),
                      json::Field("timestampAudit", &R::timestamp_audit, json::kOmitEmpty),
                      json::Field("timestampAudited", &R::timestamp_audited, json::kOmitEmpty),
                      json::Field("timestampAuditUnavailable", &R::timestamp_audit_unavailable, json::kOmitEmpty),
                      json::Field("error", &R::error, json::kOmitEmpty)};
  }
};

// EvaluateAuthenticity chooses tier 1 from the check fields; a path DID never reaches INCONSISTENT, and its
// binding is CORROBORATED only where DNS vouches for its own key.
Authenticity EvaluateAuthenticity(const Result& result, bool path_did);

// FinalizeResult completes a result on every way out of a verification: Authenticity is evaluated afresh,
// and a Trust that was never evaluated becomes NOT_ASSESSED "Not evaluated".
void FinalizeResult(Result& result);

}  // namespace quorvane::verifier
