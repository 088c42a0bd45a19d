// Verification of a credential's signature against its issuer's published did:web DID document, and the
// resolver that fetches those documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/didcore/document_file.h"
#include "platform/errors/errors.h"
#include "internal/gaiax/credential.h"
#include "platform/json/value.h"

namespace quorvane::gaiax {

// Resolver gives a DID's document as a JSON object.
using Resolver = std::function<errors::Result<json::Value>(std::string_view did)>;

// A fetched DID document is read from at most this many bytes, as every reader of the suite reads one; a
// longer one fails as cut off.
inline constexpr std::size_t kMaxDIDDocumentBytes = didcore::kMaxDocumentBytes;

// VerifySignature checks `c` against the key its header names in its issuer's DID document. The key must
// be the issuer's own: a key id of another DID fails before anything is fetched. Failures: "no kid in the
// header", "signed with %s, which is not the issuer's key (%s)", "resolve issuer: %w", those of FindJWK,
// "signature encoding: %w" and those of VerifyJWS.
errors::Status VerifySignature(const Credential& c, const Resolver& resolve);

// VerifiedKey is VerifySignature that gives the key the signature was checked with, the JWK as the issuer's
// DID document published it, so the token can be checked again later without the document.
errors::Result<json::Value> VerifiedKey(const Credential& c, const Resolver& resolve);

// VerifyWithKey checks `c`'s signature with a key kept from an earlier check, for the algorithm its header
// names. Failures: "signature encoding: %w" and those of VerifyJWS.
errors::Status VerifyWithKey(const Credential& c, const json::Value& jwk);

// FindJWK gives the "publicKeyJwk" of the verification method whose id (made absolute with `issuer` when
// it begins with "#") is `kid`. Failures: "%s has no publicKeyJwk", "%s is not in the issuer's DID document".
errors::Result<json::Value> FindJWK(const json::Value& document, std::string_view issuer, std::string_view kid);

// VerifyJWS checks a signature over `signing_input` with the key `jwk`, for exactly these algorithms:
// ES256, ES384 (r and s, big-endian), EdDSA (Ed25519), RS256, RS384, RS512 (PKCS #1 v1.5) and PS256,
// PS384, PS512 (PSS with MGF1, any salt length). Failures: "unsupported algorithm %q", "JWK has no %q",
// "%s signature has %d bytes, want %d", "JWK point is not on the curve", "EdDSA needs an Ed25519 key",
// "signature does not verify", and a member's decoding error as it is.
errors::Status VerifyJWS(std::string_view alg, const json::Value& jwk, std::string_view signing_input,
                         std::span<const std::uint8_t> signature);

// WebResolverOptions bound and direct the fetches of a web resolver.
struct WebResolverOptions {
  std::chrono::milliseconds timeout{0};  // of each whole fetch; zero is none
  // No fetch runs past this; one that would start after it fails at once (an import's whole budget).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string ca_file;                   // trusted CAs in place of the system's (tests)
};

// WebResolver fetches a did:web DID's document with a plain GET of its URL. Failures: those of DIDToURL,
// "fetch %s: %w" (no answer), "fetch %s: HTTP %d" (an answer other than 200), "%s: %w" (not a JSON object
// in the first MiB), each naming the URL.
Resolver WebResolver(std::chrono::milliseconds timeout);
Resolver WebResolver(const WebResolverOptions& options);

}  // namespace quorvane::gaiax
