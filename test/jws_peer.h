// JSON web signatures as a hosted service makes and checks them, for the doubles of the clearing house and
// the trust registry. Written on OpenSSL directly, apart from the code under test, so that a token the
// program signs is checked by other hands and a token the program checks was made by other hands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/value.h"
#include "test/test_ca.h"

namespace quorvane::test {

std::string Base64UrlEncode(std::string_view bytes);
errors::Result<std::string> Base64UrlDecode(std::string_view text);
// Sha256Hex is the lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// PeerKey is a service's ES256 key (P-256).
class PeerKey {
 public:
  static errors::Result<PeerKey> Generate();

  // Jwk is the public key: kty, crv, x, y.
  json::Value Jwk() const;
  // SignCompact signs header and claims, each written compactly as given, into a compact token.
  errors::Result<std::string> SignCompact(const json::Value& header, const json::Value& claims) const;

 private:
  explicit PeerKey(PKeyPtr key) : key_(std::move(key)) {}
  PKeyPtr key_;
};

// A token taken apart.
struct Jws {
  json::Value header;
  json::Value payload;
  std::string payload_bytes;  // the decoded claims as sent
  std::string signing_input;  // first and second segments with the dot
  std::string signature;      // decoded
};

// SplitJws decodes a compact token without checking its signature.
errors::Result<Jws> SplitJws(std::string_view token);

// VerifyJws checks an ES256 (JWK kty EC) or EdDSA (JWK kty OKP, crv Ed25519) signature.
errors::Status VerifyJws(const Jws& jws, const json::Value& jwk);

// DidDocument is a did:web DID document whose verification methods are `jwks`, with the ids
// did + "#" + fragment.
json::Value DidDocument(std::string_view did, const std::vector<std::pair<std::string, json::Value>>& jwks);

// JwkFor finds the key of the method whose id is `kid` (relative ids read against the document's id): its
// "publicKeyJwk", or its Ed25519 "publicKeyMultibase" as an OKP JWK; none when there is neither.
std::optional<json::Value> JwkFor(const json::Value& document, std::string_view kid);

// FetchDidDocument resolves a did:web DID over https (the trust store of SSL_CERT_FILE).
errors::Result<json::Value> FetchDidDocument(std::string_view did);

}  // namespace quorvane::test
