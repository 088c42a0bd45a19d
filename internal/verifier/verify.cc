// The chain of checks of Verify and VerifyManifestBytes, in the order they run.
#include "internal/verifier/verifier.h"
#include "platform/text/utf8.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "internal/crypto/canonical.h"
#include "internal/crypto/did_keys.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/verify.h"
#include "internal/didcore/keys.h"
#include "internal/didcore/resolve.h"
#include "internal/dns/didcore_checks.h"
#include "internal/timestamp/head_store.h"
#include "internal/verifier/budget.h"
#include "internal/verifier/failure_reason.h"
#include "internal/verifier/key_vouching.h"
#include "internal/verifier/memo_resolver.h"
#include "internal/verifier/signing_time.h"
#include "internal/verifier/text.h"
#include "internal/verifier/trust.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::verifier {
namespace {

using internal::Budget;

enum class Entry { kFiles, kBytes };

constexpr std::string_view kDidWeb = "did:web:";

// One call's state; nothing here outlives the call.
struct Chain {
  Entry entry;
  const VerifyOptions& options;
  Budget budget;
  Result result;
  // Only what the sidecar and the document in hand tell: no signing time, log, DNS or registry is asked.
  bool proofs_only = false;

  // Ended: a phase has ended the chain with a verdict, which it wrote into the result's error (a failure to
  // check at all is an error value instead).
  bool Ended() const { return !result.error.empty(); }
};

Verification Done(Chain& chain, std::optional<errors::Error> error = std::nullopt) {
  FinalizeResult(chain.result);
  return {std::move(chain.result), std::move(error)};
}

std::string_view DidPart(std::string_view verification_method) {
  return verification_method.substr(0, verification_method.find('#'));
}

void RecordIdentity(Result& result, const vrfy::VrfyDocument& sidecar) {
  result.signer_did = sidecar.payload.did;
  result.timestamp = sidecar.payload.timestamp;
  const std::string& vm = sidecar.proof.verification_method;
  const std::size_t hash = vm.rfind('#');
  result.key_id = hash == std::string::npos ? "" : vm.substr(hash + 1);
}

// The proofs name the payload's DID and each other.
std::optional<errors::Error> CheckIdentifiers(Entry entry, const vrfy::VrfyDocument& sidecar) {
  const std::string vm = text::TerminalSafe(sidecar.proof.verification_method, text::Controls::kDrop);
  if (DidPart(sidecar.proof.verification_method) != sidecar.payload.did) {
    const std::string did = text::TerminalSafe(sidecar.payload.did, text::Controls::kDrop);
    return entry == Entry::kFiles
               ? errors::Newf("DID mismatch: proof.verificationMethod '%s' does not belong to signing DID '%s'", vm,
                              did)
               : errors::Newf("DID mismatch: proof.verificationMethod '%s' vs payload.did '%s'", vm, did);
  }
  if (sidecar.manifest_proof.verification_method != sidecar.proof.verification_method) {
    return entry == Entry::kFiles
               ? errors::Newf("manifestProof.verificationMethod '%s' does not match proof.verificationMethod '%s'",
                              text::TerminalSafe(sidecar.manifest_proof.verification_method, text::Controls::kDrop), vm)
               : errors::New("manifestProof.verificationMethod mismatch");
  }
  return std::nullopt;
}

// The keys of a document are trusted for a DID only when the document calls itself by that DID.
std::optional<errors::Error> CheckDocumentId(Entry entry, const didcore::DIDDocument& doc, std::string_view did) {
  if (doc.id == did) {
    return std::nullopt;
  }
  const std::string id = text::TerminalSafe(doc.id, text::Controls::kDrop);
  const std::string signer = text::TerminalSafe(did, text::Controls::kDrop);
  return entry == Entry::kFiles
             ? errors::Newf("DID mismatch: DID document id '%s' does not belong to signing DID '%s'", id, signer)
             : errors::Newf("DID mismatch: DID document id '%s' vs payload.did '%s'", id, signer);
}

// TSAResolverWithin resolves timestamp-authority DIDs within the verification's time: a caller's resolver is
// not asked once the time is up.
timestamp::DIDResolver TSAResolverWithin(const VerifyOptions& options, const Budget& budget) {
  if (!options.tsa_resolver) {
    return internal::NetworkTSAResolver(options.local_did_path, budget);
  }
  return [inner = options.tsa_resolver, budget, late = OutOfTime(options)](
             std::string_view did) -> errors::Result<didcore::DIDDocument> {
    if (budget.Expired()) {
      return errors::Fail(late);
    }
    return inner(did);
  };
}

// DNS corroboration of the key that signed, taken from `signer_doc`; it never ends the verification.
void CorroborateDNS(Chain& chain, const didcore::DIDDocument& signer_doc, const SignedBy& signed_by) {
  Result& r = chain.result;
  const std::string domain = dns::DomainFromDID(r.signer_did);
  if (domain.empty()) {
    return;
  }
  const std::string asked = chain.options.dns_domain.empty() ? domain : chain.options.dns_domain;
  const std::string domain_did = std::string(kDidWeb) + domain;
  auto dns_options = [&] {
    dns::Options o = chain.options.dns;
    o.timeout = chain.budget.Limit(o.timeout);
    return o;
  };

  dns::DNSCheckResult uri = dns::DNSCheckResult::kUnknown;
  if (!chain.budget.Expired()) {
    uri = dns::CheckURIRecordDetail(asked, domain_did, dns_options()).result;
  }
  r.dns_uri_valid = uri == dns::DNSCheckResult::kPass;
  r.dns_uri_missing = uri == dns::DNSCheckResult::kAbsent;
  r.dns_uri_state = std::string(dns::State(uri));

  // The records vouch for the key that signed, of a path DID too: a domain's records name the domain's keys,
  // and a path DID's own key counts only where its document's sidecar is signed under one of them.
  KeyCorroboration tlsa;
  if (!chain.budget.Expired()) {
    const FetchPublished fetch = [&chain, &r]() -> errors::Result<PublishedDocument> {
      if (chain.options.published != nullptr) {
        return *chain.options.published;
      }
      if (chain.budget.Expired()) {
        return errors::Fail(OutOfTime(chain.options));
      }
      return FetchPublishedWithin(chain.budget, r.signer_did, chain.options.local_did_path,
                                  chain.options.allow_address);
    };
    tlsa = CorroborateSigningKey(asked, signer_doc, signed_by, fetch, dns_options());
  }
  r.dns_tlsa_valid = tlsa.state == dns::DNSCheckResult::kPass;
  r.dns_tlsa_missing = tlsa.state == dns::DNSCheckResult::kAbsent;
  r.dns_tlsa_state = std::string(dns::State(tlsa.state));
  r.dns_tlsa_through_sidecar = tlsa.through_sidecar;
  r.dns_tlsa_named_keys = std::move(tlsa.named_keys);
  r.dns_tlsa_retired_key = tlsa.names_retired_key;
  r.dns_tlsa_retired_on = tlsa.retired_on;
  r.dns_tlsa_sidecar_problem = std::move(tlsa.sidecar_problem);

  if (uri == dns::DNSCheckResult::kUnknown || tlsa.state == dns::DNSCheckResult::kUnknown) {
    if (!chain.options.dns.resolver_problem.empty()) {
      r.dns_detail = chain.options.dns.resolver_problem;
    } else if (chain.budget.RanOut()) {
      r.dns_detail = OutOfTime(chain.options);
    }
  }
}

// The registries, each query cut to what is left of the deadline.
void EvaluateRegistries(Chain& chain, const didcore::DIDDocument& signer_doc) {
  const Budget& budget = chain.budget;
  const std::string late_text = OutOfTime(chain.options);
  RegistryQuery query = [&budget, &late_text](const trustregistry::Client& client, std::string_view authority,
                                              std::string_view entity) {
    if (budget.Expired()) {
      trustregistry::AuthResult late;
      late.authority_id = std::string(authority);
      late.entity_id = std::string(entity);
      late.action = client.Authorization();
      late.resource = std::string(trustregistry::kResource);
      late.message = late_text;
      late.is_error = true;
      return late;
    }
    // Every request of the query (the question, then the registry documents) ends by the deadline.
    trustregistry::Client bounded = client;
    bounded.timeout = budget.Limit(client.timeout);
    bounded.deadline = budget.ctx().deadline;
    trustregistry::AuthResult answer = bounded.QueryAuthorization(authority, entity);
    // No answer came (the client made this one, with no protocol) and the time is up: the deadline cut it.
    if (answer.is_error && answer.protocol.empty() && !answer.from_cache && budget.RanOut()) {
      answer.message = late_text;
    }
    return answer;
  };
  Result& r = chain.result;
  r.trust = EvaluateTrust(r.signer_did, &signer_doc, chain.options.trust_registries, query);
  r.trust_from_cache = r.trust.from_cache;
  r.trust_cache_age = r.trust.cache_age;
  r.trust_registry = r.trust.state == kTrusted;
}

// The trusted signing time, and the transparency-log audit of the tokens that gave it. A time that fails, or
// a token the log disproves, ends the chain with its verdict. Only for a document with a key history, where
// the time may choose a retired key, is it asked what the head store holds against the authorities.
AuthoritativeTime EstablishSigningTime(Chain& chain, const vrfy::VrfyDocument& sidecar,
                                       const didcore::DIDDocument& doc) {
  Result& r = chain.result;
  const VerifyOptions& options = chain.options;
  internal::MemoResolver memo(TSAResolverWithin(options, chain.budget));
  const timestamp::DIDResolver resolver = memo.Function();
  const std::vector<std::string> trusted = options.TrustedTSAs();
  AuthoritativeTime at = ResolveAuthoritativeTime(sidecar, sidecar.manifest_proof.proof_value,
                                                  sidecar.proof.created, trusted, resolver, options.TSAMaxDrift());
  if (!at.error.empty()) {
    r.error = at.error;
    return at;
  }
  r.timestamp_authorities = at.authorities;
  r.timestamp_unavailable = at.unavailable;
  if (at.verified) {
    r.timestamp_verified = true;
    r.timestamp_time = at.time;
    r.timestamp_spread_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.spread).count();
  }
  if (!at.conflict.empty()) {
    r.timestamp_conflict = true;
    r.timestamp_conflict_detail = at.conflict;
  }
  if (!doc.key_history.empty()) {
    HoldEvidenceAgainst(at, resolver, timestamp::DefaultHeadStoreDir());
  }
  if (std::string disproved = AuditTimestamps(r, at.tokens, resolver, options, chain.budget.ctx());
      !disproved.empty()) {
    r.error = std::move(disproved);
  }
  return at;
}

// SigningKey is the key a signature is checked with, and whether it came from the document's key history.
struct SigningKey {
  crypto::Ed25519PublicKey key;
  bool from_history = false;
};

// ChooseSigningKey takes the key valid at the signing time (verified, or the proof's own claim): a retired key
// of the key history whose life holds that time, else the current key of that id.
errors::Result<SigningKey> ChooseSigningKey(const Chain& chain, const didcore::DIDDocument& doc,
                                            const AuthoritativeTime& at) {
  const Result& r = chain.result;
  if (!at.time.empty() && !doc.key_history.empty()) {
    if (auto vm = didcore::FindKeyForTimestamp(doc, r.key_id, at.time)) {
      if (auto k = crypto::ExtractEd25519PublicKeyFromVM(*vm)) {
        return SigningKey{.key = *k, .from_history = !vm->deactivated.empty()};
      }
    }
  }
  auto current = crypto::ExtractEd25519PublicKey(doc, r.key_id);
  if (!current) {
    const std::string key_id = text::TerminalSafe(r.key_id, text::Controls::kDrop);
    return errors::Fail(errors::Typed(
        UnknownKey{}, chain.entry == Entry::kFiles
                          ? text::Sprintf("public key '%s' not found in DID document for %s", key_id,
                                          text::TerminalSafe(r.signer_did, text::Controls::kDrop))
                          : text::Sprintf("public key '%s' not found in DID document", key_id)));
  }
  return SigningKey{.key = *current};
}

// CheckKeyMaySign: a current key must be asserted for signing, and a retired key counts only with a trusted
// time, which stops back-dating; without one the chain ends with that verdict.
std::optional<errors::Error> CheckKeyMaySign(Chain& chain, const didcore::DIDDocument& doc, const SigningKey& key,
                                             const AuthoritativeTime& at) {
  Result& r = chain.result;
  if (!key.from_history && !KeyInAssertionMethod(doc, r.key_id)) {
    const std::string key_id = text::TerminalSafe(r.key_id, text::Controls::kDrop);
    return chain.entry == Entry::kFiles
               ? errors::Newf("key '%s' is not listed in assertionMethod in the DID document for %s", key_id,
                              text::TerminalSafe(r.signer_did, text::Controls::kDrop))
               : errors::Newf("key '%s' not in assertionMethod", key_id);
  }
  if (key.from_history && !at.verified) {
    r.error = at.conflict.empty()
                  ? "signature relies on a revoked/historical key without a trusted timestamp — possible back-dating"
                  : "signature relies on a revoked/historical key and its trusted timestamps disagree: " + at.conflict;
  } else if (key.from_history && !at.unconfirmed.empty()) {
    // The time may be back-dated by whoever holds an authority's new key: it unlocks no retired key.
    r.error = "signature relies on a revoked/historical key and its signing time is unconfirmed: " + at.unconfirmed;
  }
  return std::nullopt;
}

// CheckPostQuantumProof checks the ML-DSA-44 manifest proof of a sidecar that has one made by the signer's DID;
// its failure is no failure of the verification.
void CheckPostQuantumProof(Result& r, const vrfy::VrfyDocument& sidecar, const didcore::DIDDocument& doc,
                           const std::string& manifest) {
  // Only an ML-DSA-44 proof counts: a proof of another type is none, whatever its bytes.
  if (!sidecar.pq_manifest_proof || sidecar.pq_manifest_proof->type != vrfy::kProofTypeMLDSA ||
      DidPart(sidecar.pq_manifest_proof->verification_method) != r.signer_did) {
    return;
  }
  const std::string& pq_vm = sidecar.pq_manifest_proof->verification_method;
  const std::string_view fragment = std::string_view(pq_vm).substr(pq_vm.rfind('#') + 1);
  if (auto pq_key = crypto::ExtractMLDSA44PublicKey(doc, fragment);
      pq_key && crypto::VerifyMLDSA44(manifest, sidecar.pq_manifest_proof->proof_value, *pq_key)) {
    r.pq_verified = true;
    r.pq_algo = std::string(kPQAlgo);
  }
}

// CheckProofs checks the manifest proof and the payload proof with the chosen key (a proof that fails ends the
// chain with its verdict), then, for files, the post-quantum proof.
std::optional<errors::Error> CheckProofs(Chain& chain, const vrfy::VrfyDocument& sidecar,
                                         const didcore::DIDDocument& doc, const crypto::Ed25519PublicKey& key) {
  Result& r = chain.result;
  const bool files = chain.entry == Entry::kFiles;

  auto manifest = crypto::CanonicalizeJSON(vrfy::ManifestOf(sidecar));
  if (!manifest) {
    return errors::Wrap(std::move(manifest.error()), "failed to canonicalize manifest");
  }
  if (!crypto::VerifyEd25519(*manifest, sidecar.manifest_proof.proof_value, key.bytes)) {
    r.error = files ? "manifest integrity verification failed — .vrfy may have been tampered with"
                    : "manifest integrity verification failed";
    return std::nullopt;
  }
  r.manifest_integrity = true;

  auto payload = crypto::CanonicalizeJSON(sidecar.payload);
  if (!payload) {
    return errors::Wrap(std::move(payload.error()), "failed to canonicalize payload");
  }
  if (!crypto::VerifyEd25519(*payload, sidecar.proof.proof_value, key.bytes)) {
    r.error = files ? "cryptographic signature verification failed" : "signature verification failed";
    return std::nullopt;
  }
  r.signature_valid = true;

  if (files) {
    CheckPostQuantumProof(r, sidecar, doc, *manifest);
  }
  return std::nullopt;
}

// The rest of the chain, the same for both entries once the signer's document is in hand: the signing time,
// the key it picks, the proofs, then DNS and the registries, which never end it.
std::optional<errors::Error> CheckAgainstDocument(Chain& chain, const vrfy::VrfyDocument& sidecar,
                                                  const didcore::DIDDocument& doc) {
  // Without a trusted time (none asked for proofs only, or none established) only the current keys count.
  AuthoritativeTime at;
  if (!chain.proofs_only) {
    at = EstablishSigningTime(chain, sidecar, doc);
    if (chain.Ended()) {
      return std::nullopt;
    }
  }

  auto key = ChooseSigningKey(chain, doc, at);
  if (!key) {
    return std::move(key.error());
  }
  chain.result.from_history = key->from_history;
  if (auto bad = CheckKeyMaySign(chain, doc, *key, at); bad || chain.Ended()) {
    return bad;
  }

  if (auto bad = CheckProofs(chain, sidecar, doc, key->key); bad || chain.Ended()) {
    return bad;
  }

  if (!chain.proofs_only) {
    CorroborateDNS(chain, doc,
                   {.key_id = chain.result.key_id, .key = key->key, .from_history = key->from_history,
                    .time = at.time});
    EvaluateRegistries(chain, doc);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> ResolvePaths(std::string_view path, std::string_view sidecar_path) {
  std::string p(path);
  if (!sidecar_path.empty()) {
    return {p, std::string(sidecar_path)};
  }
  const std::size_t sep = p.find_last_of("/\\");
  const std::size_t dot = p.rfind('.');
  const bool has_ext = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  if (has_ext) {
    std::string ext = p.substr(dot);
    for (char& c : ext) {
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (ext == ".vrfy" && !files::Exists(p + ".vrfy")) {
      return {p.substr(0, dot), p};
    }
  }
  return {p, p + ".vrfy"};
}

Verification Verify(std::string_view path, std::string_view sidecar_path, const VerifyOptions& options) {
  return Verify(Context{}, path, sidecar_path, options);
}

namespace {

// DocumentHash gives the document's hash (lower-case hex SHA-256), or the error that ends the verification.
using DocumentHash = std::function<errors::Result<std::string>()>;

// VerifySidecar is Verify once the sidecar has been read: the checks of a document and its sidecar as files.
// `in_hand`, when given, is the signer's DID document as the caller fetched it, used in place of a resolution.
Verification VerifySidecar(const Context& ctx, errors::Result<vrfy::VrfyDocument> sidecar,
                           const DocumentHash& document_hash, const VerifyOptions& options,
                           const didcore::DIDDocument* in_hand = nullptr) {
  Chain chain{Entry::kFiles, options, Budget(StartContext(options, ctx)), {}};
  if (!sidecar) {
    return Done(chain, errors::Wrap(std::move(sidecar.error()), "failed to parse .vrfy file"));
  }
  RecordIdentity(chain.result, *sidecar);
  if (auto bad = CheckIdentifiers(Entry::kFiles, *sidecar)) {
    return Done(chain, std::move(bad));
  }

  if (!options.skip_document_check) {
    auto hash = document_hash();
    if (!hash) {
      return Done(chain, std::move(hash.error()));
    }
    if (*hash != sidecar->payload.document_hash) {
      chain.result.error = "document has been modified";
      return Done(chain);
    }
  }
  chain.result.document_integrity = true;

  if (in_hand != nullptr) {
    if (auto bad = CheckDocumentId(Entry::kFiles, *in_hand, chain.result.signer_did)) {
      return Done(chain, std::move(bad));
    }
    chain.result.did_resolved = true;
    return Done(chain, CheckAgainstDocument(chain, *sidecar, *in_hand));
  }
  auto resolved =
      internal::ResolveWithin(chain.budget, chain.result.signer_did, options.local_did_path, options.allow_address);
  if (!resolved) {
    return Done(chain, errors::Wrap(std::move(resolved.error()), "failed to resolve DID"));
  }
  // The cache flags come from this call's own resolution, never from shared state.
  RecordDocumentOrigin(chain.result, *resolved);
  if (auto bad = CheckDocumentId(Entry::kFiles, resolved->document, chain.result.signer_did)) {
    return Done(chain, std::move(bad));
  }
  chain.result.did_resolved = true;

  return Done(chain, CheckAgainstDocument(chain, *sidecar, resolved->document));
}

}  // namespace

void RecordDocumentOrigin(Result& result, const didcore::Resolved& resolved) {
  result.did_from_local = resolved.source == didcore::kSourceLocal;
  result.did_from_cache = resolved.resolution.from_cache;
  result.did_cache_age = resolved.resolution.cache_age_text;
}

Verification Verify(const Context& ctx, std::string_view path, std::string_view sidecar_path,
                    const VerifyOptions& options) {
  const auto [document_path, vrfy_path] = ResolvePaths(path, sidecar_path);
  return VerifySidecar(ctx, vrfy::Parse(vrfy_path), [&document_path]() -> errors::Result<std::string> {
    struct stat st {};
    if (::stat(document_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return errors::FailLinesf("signed document not found: %s\nThe .vrfy file is only a detached signature — the "
                                "original document must sit beside it to check document integrity.",
                                errors::EscapedLine(document_path));
    }
    auto hash = crypto::HashFile(document_path);
    if (!hash) {
      return errors::Fail(errors::Wrap(std::move(hash.error()), "failed to hash document"));
    }
    return hash;
  }, options);
}

Verification VerifyHashed(const Context& ctx, std::string_view document_hash, std::string_view sidecar,
                          const VerifyOptions& options) {
  return VerifySidecar(ctx, vrfy::ParseBytes(sidecar), [document_hash]() -> errors::Result<std::string> {
    return std::string(document_hash);
  }, options);
}

Verification VerifyHashedAgainst(const Context& ctx, std::string_view document_hash, std::string_view sidecar,
                                 const didcore::DIDDocument& signer_doc, const VerifyOptions& options) {
  return VerifySidecar(ctx, vrfy::ParseBytes(sidecar), [document_hash]() -> errors::Result<std::string> {
    return std::string(document_hash);
  }, options, &signer_doc);
}

Verification VerifyManifestBytes(std::string_view sidecar, const didcore::DIDDocument& signer_doc,
                                 std::string_view expected_hash) {
  return VerifyManifestBytes(Context{}, sidecar, signer_doc, expected_hash, VerifyOptions{});
}

Verification VerifyManifestBytes(std::string_view sidecar, const didcore::DIDDocument& signer_doc,
                                 std::string_view expected_hash, const VerifyOptions& options) {
  return VerifyManifestBytes(Context{}, sidecar, signer_doc, expected_hash, options);
}

namespace {

// AgainstDocument is VerifyManifestBytes and VerifyProofs once their chain is made.
Verification AgainstDocument(Chain& chain, std::string_view sidecar_bytes, const didcore::DIDDocument& signer_doc,
                             std::string_view expected_hash) {
  auto sidecar = vrfy::ParseBytes(sidecar_bytes);
  if (!sidecar) {
    return Done(chain, errors::Wrap(std::move(sidecar.error()), "failed to parse .vrfy bytes"));
  }
  RecordIdentity(chain.result, *sidecar);
  if (auto bad = CheckIdentifiers(chain.entry, *sidecar)) {
    return Done(chain, std::move(bad));
  }
  if (!expected_hash.empty() && expected_hash != sidecar->payload.document_hash) {
    chain.result.error = "document has been modified";
    return Done(chain);
  }
  chain.result.document_integrity = true;
  if (auto bad = CheckDocumentId(chain.entry, signer_doc, chain.result.signer_did)) {
    return Done(chain, std::move(bad));
  }
  chain.result.did_resolved = true;
  return Done(chain, CheckAgainstDocument(chain, *sidecar, signer_doc));
}

}  // namespace

Verification VerifyManifestBytes(const Context& ctx, std::string_view sidecar_bytes,
                                 const didcore::DIDDocument& signer_doc, std::string_view expected_hash,
                                 const VerifyOptions& options) {
  Chain chain{Entry::kBytes, options, Budget(StartContext(options, ctx)), {}};
  return AgainstDocument(chain, sidecar_bytes, signer_doc, expected_hash);
}

Verification VerifyProofs(std::string_view sidecar_bytes, const didcore::DIDDocument& signer_doc,
                          std::string_view expected_hash) {
  const VerifyOptions options;
  Chain chain{Entry::kFiles, options, Budget(Context{}), {}, /*proofs_only=*/true};
  return AgainstDocument(chain, sidecar_bytes, signer_doc, expected_hash);
}

}  // namespace quorvane::verifier
