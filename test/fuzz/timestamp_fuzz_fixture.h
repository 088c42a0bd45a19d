// A fixed TSA for the timestamp fuzz targets: one key, its DID document, a signed token at leaf 1 of a tree of
// three leaves, and signed heads of sizes 2 and 3, so that fuzzed proofs meet real signatures.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/crypto/canonical.h"
#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "internal/merkle/merkle.h"
#include "internal/multibase/multibase.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/log_records.h"

namespace quorvane::fuzz {

inline constexpr std::string_view kDid = "did:web:tsa.fuzz.example";
// The fixture token's imprint is taken over this text, so a target must present the same string
// for the token to match it.
inline constexpr std::string_view kSignature = "bWFuaWZlc3Q=";

struct TsaFixture {
  didcore::DIDDocument doc;
  timestamp::DIDResolver resolver;
  timestamp::TimestampProof token;  // leaf 1
  timestamp::TreeHead head2;
  timestamp::TreeHead head3;
};

// Unlike assert, this still stops the run when NDEBUG is defined, so a fixture that cannot be
// built never reaches a target.
inline void Require(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Builds the head with an empty proof_value, signs the canonical form of its body, and only then
// fills the signature in.
inline timestamp::TreeHead SignedHead(const crypto::Ed25519PrivateKey& key, std::uint64_t size,
                                      const merkle::Hash& root) {
  timestamp::TreeHead head{std::string(timestamp::kTreeHeadType), std::string(kDid), size, root.Hex(),
                           "2026-01-01T00:00:00Z", std::string(kDid) + "#k1", "assertionMethod", ""};
  auto canonical = crypto::CanonicalizeJSON(timestamp::SignedBody(head));
  Require(canonical.has_value());
  auto sig = crypto::SignCanonical(*canonical, key);
  Require(sig.has_value());
  head.proof_value = *sig;
  return head;
}

inline const TsaFixture& Fixture() {
  static const TsaFixture fixture = [] {
    std::array<std::uint8_t, crypto::kEd25519SeedSize> seed{};
    // A constant seed gives the same key in every process, so a saved input meets the same key
    // when it is replayed.
    seed.fill(7);
    auto key = crypto::Ed25519PrivateKey::FromSeed(seed);
    Require(key.has_value());
    TsaFixture f;
    f.doc.id = std::string(kDid);
    // The token and both heads name this same "#k1" id as their key.
    f.doc.verification_method = std::vector<didcore::VerificationMethod>{
        {std::string(kDid) + "#k1", std::string(didcore::kTypeEd25519), std::string(kDid),
         multibase::EncodeKey(multibase::Kind::kEd25519, key->PublicKey().bytes), "2020-01-01T00:00:00Z", ""}};
    // The capture copies the document because f is local to this lambda. It must come after the
    // document is filled in, as later changes to f.doc would not reach the copy.
    f.resolver = [doc = f.doc](std::string_view did) -> errors::Result<didcore::DIDDocument> {
      if (did != kDid) {
        return errors::Fail("unknown DID");
      }
      return doc;
    };
    f.token = {std::string(timestamp::kTokenType), "2025-06-01T00:00:00Z", "bm9uY2U=",
               timestamp::ImprintOf(kSignature), std::string(timestamp::kHashAlgorithm),
               std::string(kDid) + "#k1", "timestamping", ""};
    auto canonical = crypto::CanonicalizeJSON(timestamp::SignedBody(f.token));
    Require(canonical.has_value());
    f.token.proof_value = crypto::SignCanonical(*canonical, *key).value();
    const merkle::Hash l0 = merkle::HashLeaf(std::string_view("leaf 0"));
    // The leaf is computed from the token once proof_value is set, so signing has to come before
    // the tree and its heads.
    const merkle::Hash l1 = timestamp::LeafHashFor(f.token).value().leaf;
    const merkle::Hash l2 = merkle::HashLeaf(std::string_view("leaf 2"));
    const merkle::Hash root2 = merkle::HashChildren(l0, l1);
    f.head2 = SignedHead(*key, 2, root2);
    // The size 2 root is the left child here, so the larger tree extends the smaller one. The
    // token's audit path is l0 at size 2 and l0, l2 at size 3.
    f.head3 = SignedHead(*key, 3, merkle::HashChildren(root2, l2));
    return f;
  }();
  return fixture;
}

}  // namespace quorvane::fuzz
