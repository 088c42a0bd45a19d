// The verifier: a signed document and its .vrfy sidecar, checked against the signer's published DID document,
// trusted timestamps and their transparency logs, DNS and the trust registries, into a Result with verdicts.
//
// Two kinds of failure are told apart. Malformed input or an unusable environment (unparsable sidecar,
// identifier mismatch, missing document, DID that cannot be resolved, key not found) is an error value; a
// check that runs and fails (changed document, bad signature, invalid or disagreeing timestamps, disproved
// audit) is recorded in the result's `error` with no error value. Either way the checks after the failing one
// do not run and a complete verdict comes back. Trust-registry problems never fail a verification; DNS
// problems become "unknown".
//
// Calls share nothing about a resolution: each call has its own result, options and memo of TSA documents,
// so the local service may run many at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/didcore/document.h"
#include "internal/didcore/resolve.h"
#include "platform/errors/errors.h"
#include "internal/verifier/options.h"
#include "internal/verifier/result.h"

namespace quorvane::verifier {

// Verification is what a verification gives: always a finished Result, and an error for malformed input or
// an unusable environment. `result.error` names a check that ran and failed.
struct Verification {
  Result result;
  std::optional<errors::Error> error;

  bool ok() const { return !error.has_value(); }
};

// ResolvePaths gives (document, sidecar): a given sidecar path is used as it is; a path ending ".vrfy" (any
// case) is the sidecar itself unless path + ".vrfy" exists; otherwise the sidecar is path + ".vrfy".
std::pair<std::string, std::string> ResolvePaths(std::string_view path, std::string_view sidecar_path = {});

// Verify checks a document file and its sidecar and resolves the signer's DID itself.
Verification Verify(std::string_view path, std::string_view sidecar_path = {}, const VerifyOptions& options = {});
Verification Verify(const Context& ctx, std::string_view path, std::string_view sidecar_path,
                    const VerifyOptions& options = {});

// VerifyHashed is Verify for a document its caller has hashed itself (`document_hash`: lower-case hex SHA-256,
// as crypto::HashFile gives it) and a sidecar held in memory: the same checks, results and errors as Verify of
// that document and sidecar in files, without reading either from a file.
Verification VerifyHashed(const Context& ctx, std::string_view document_hash, std::string_view sidecar,
                          const VerifyOptions& options = {});

// VerifyHashedAgainst is VerifyHashed with the signer's DID document in hand (the caller fetched it, and the
// bytes it hashed may be those very bytes): it is used as the resolution would be, and no other copy is
// fetched; a document whose `id` is not the signer's DID fails as a resolved one would.
Verification VerifyHashedAgainst(const Context& ctx, std::string_view document_hash, std::string_view sidecar,
                                 const didcore::DIDDocument& signer_doc, const VerifyOptions& options = {});

// VerifyManifestBytes checks a sidecar held in memory against the signer's DID document, which the caller
// resolved, and an expected document hash (lower-case hex SHA-256; empty: no document check). The ML-DSA-44
// proof is not checked here.
Verification VerifyManifestBytes(std::string_view sidecar, const didcore::DIDDocument& signer_doc,
                                 std::string_view expected_hash);
Verification VerifyManifestBytes(std::string_view sidecar, const didcore::DIDDocument& signer_doc,
                                 std::string_view expected_hash, const VerifyOptions& options);
Verification VerifyManifestBytes(const Context& ctx, std::string_view sidecar,
                                 const didcore::DIDDocument& signer_doc, std::string_view expected_hash,
                                 const VerifyOptions& options = {});

// VerifyProofs checks a sidecar held in memory against a DID document in hand without asking anything of the
// network: the proofs name the signer and each other, the document hash is the expected one (empty: not
// checked), the document is the signer's, and the proofs verify with its current keys (the ML-DSA-44 proof
// as Verify checks it). No signing time is established, so a key of the document's history does not count.
Verification VerifyProofs(std::string_view sidecar, const didcore::DIDDocument& signer_doc,
                          std::string_view expected_hash);

// RecordDocumentOrigin notes in `result` where the signer's DID document of `resolved` came from: the
// local did.json or a cache snapshot and its age (Verify and VerifyHashed do it themselves; callers of
// VerifyManifestBytes that resolved the DID do it with their resolution).
void RecordDocumentOrigin(Result& result, const didcore::Resolved& resolved);

}  // namespace quorvane::verifier
