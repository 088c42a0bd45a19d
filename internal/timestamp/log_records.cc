// Token names and leaves, and the checks of signed tree heads and of the log's two proofs.
#include "internal/timestamp/log_records.h"

#include "internal/crypto/canonical.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/verify.h"
#include "platform/text/format.h"

namespace quorvane::timestamp {
namespace {

// Reduces a timestamp token to its log leaf and checks what the log serves about it. A token
// becomes canonical JSON, then a hex SHA-256, and that digest with the token's time becomes the
// leaf hash. Both proof checks send their heads through VerifyTreeHead before any Merkle step, so
// paths are tested against roots whose signatures have passed. No state is kept between calls, and
// keys come from the resolver the caller passes in. The first check that fails returns, so the
// order of checks decides which error a caller sees.
struct LeafData {
  std::string time;
  std::string token_hash;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("time", &LeafData::time), json::Field("tokenHash", &LeafData::token_hash)};
  }
};

// Turns an empty resolver into an ordinary error, so VerifyTreeHead reports "failed to resolve TSA
// DID: no DID resolver" instead of calling an empty function.
errors::Result<didcore::DIDDocument> Resolve(const DIDResolver& resolver, std::string_view did) {
  if (!resolver) {
    return errors::Fail("no DID resolver");
  }
  return resolver(did);
}

}  // namespace

// Members are filled by position and three of the four are strings, so a swap would compile and
// break each signature check. The head's type and verificationMethod are not signed;
// VerifyTreeHead tests them itself.
TreeHeadBody SignedBody(const TreeHead& head) {
  return TreeHeadBody{head.log_id, head.tree_size, head.root_hash, head.timestamp};
}

errors::Result<std::string> TokenHash(const TimestampProof& token) {
  // All six members are strings filled by position, so this order has to follow TokenRecord.
  const TokenRecord record{token.message_imprint, token.hash_algorithm,      token.time,
                           token.nonce,           token.verification_method, token.proof_value};
  auto canonical = crypto::CanonicalizeJSON(record);
  if (!canonical) {
    return canonical;
  }
  auto digest = crypto::Sha256(*canonical);
  if (!digest) {
    return errors::Fail(std::move(digest.error()));
  }
  return crypto::HexLower(*digest);
}

errors::Result<merkle::Hash> LeafHash(std::string_view time, std::string_view token_hash) {
  if (time.empty() || token_hash.empty()) {
    return errors::Fail("leaf: time and tokenHash are required");
  }
  auto canonical = crypto::CanonicalizeJSON(LeafData{std::string(time), std::string(token_hash)});
  if (!canonical) {
    return errors::Fail(std::move(canonical.error()));
  }
  return merkle::HashLeaf(*canonical);
}

errors::Result<TokenLeaf> LeafHashFor(const TimestampProof& token) {
  auto hash = TokenHash(token);
  if (!hash) {
    return errors::Fail(std::move(hash.error()));
  }
  auto leaf = LeafHash(token.time, *hash);
  if (!leaf) {
    return errors::Fail(std::move(leaf.error()));
  }
  // The move has to wait until LeafHash has read the string.
  return TokenLeaf{std::move(*hash), *leaf};
}

errors::Result<merkle::Hash> VerifyTreeHead(const TreeHead& head, const DIDResolver& resolver) {
  if (head.type != kTreeHeadType) {
    return errors::Failf("unsupported tree head type %q", head.type);
  }
  auto [did, fragment] = SplitVM(head.verification_method);
  if (did.empty() || fragment.empty()) {
    return errors::Failf("invalid tree head verificationMethod %q", head.verification_method);
  }
  // Ties the signing key to the log: otherwise the holder of another DID could sign a head that
  // names this log. Coming before the resolver, a mismatch costs no lookup.
  if (did != head.log_id) {
    return errors::Failf("tree head verificationMethod %q does not belong to log %q", head.verification_method,
                         head.log_id);
  }
  // The root is parsed for the return value, while the signature covers its text as received, so
  // upper-case digits pass if they were signed that way.
  auto root = merkle::ParseHex(head.root_hash);
  if (!root) {
    return errors::Fail(errors::Wrap(std::move(root.error()), "tree head root"));
  }
  if (auto t = ParseTime(head.timestamp); !t) {
    return errors::Fail(errors::Wrap(std::move(t.error()), "tree head timestamp"));
  }
  auto doc = Resolve(resolver, did);
  if (!doc) {
    return errors::Fail(errors::Wrap(std::move(doc.error()), "failed to resolve TSA DID"));
  }
  auto key = TsaKeyAt(*doc, fragment, head.timestamp);
  if (!key) {
    return errors::Fail(std::move(key.error()));
  }
  auto canonical = crypto::CanonicalizeJSON(SignedBody(head));
  if (!canonical || !crypto::VerifyEd25519(*canonical, head.proof_value, key->bytes)) {
    return errors::Fail("tree head signature verification failed");
  }
  return *root;
}

errors::Result<TreeHead> VerifyInclusionProof(const TimestampProof& token, const InclusionProof& proof,
                                              const TreeHead* head, const DIDResolver& resolver) {
  if (head == nullptr) {
    if (!proof.sth) {
      return errors::Fail("no tree head to verify against");
    }
    // A head from the caller takes precedence; the proof's own is borrowed only when there is
    // none.
    head = &*proof.sth;
  }
  auto root = VerifyTreeHead(*head, resolver);
  if (!root) {
    return errors::Fail(std::move(root.error()));
  }
  auto [token_did, fragment] = SplitVM(token.verification_method);
  // Only the DIDs are compared, so token and head may be signed under different keys of one
  // issuer, as after a key rotation.
  if (token_did != head->log_id) {
    return errors::Failf("token issuer %q is not the log %q", token_did, head->log_id);
  }
  // The Merkle check below uses the proof's size, so it must equal the size the signature covers.
  if (proof.tree_size != head->tree_size) {
    return errors::Failf("inclusion proof is for tree size %d but tree head covers %d", proof.tree_size,
                         head->tree_size);
  }
  auto head_time = ParseTime(head->timestamp);
  auto token_time = ParseTime(token.time);
  // Only a strictly earlier head is refused: one stamped 10:00:00 covers a token of 10:00:00, one
  // stamped 09:59:59 does not.
  if (head_time && token_time && *head_time < *token_time) {
    return errors::Failf("tree head (%s) predates the token it covers (%s)", head->timestamp, token.time);
  }
  auto leaf = LeafHashFor(token);
  if (!leaf) {
    return errors::Fail(std::move(leaf.error()));
  }
  // The leaf is computed from the token, never taken from the proof; an absent leafHash just
  // leaves the decision to the path. The comparison is of text, so case matters.
  if (!proof.leaf_hash.empty() && proof.leaf_hash != leaf->leaf.Hex()) {
    return errors::Fail("inclusion proof leafHash does not match the token");
  }
  auto path = DecodePath(proof.audit_path);
  if (!path) {
    return errors::Fail(std::move(path.error()));
  }
  if (auto ok = merkle::VerifyInclusion(proof.leaf_index, proof.tree_size, *path, leaf->leaf, *root); !ok) {
    return errors::Fail(errors::Wrap(std::move(ok.error()), "inclusion proof"));
  }
  return *head;
}

errors::Status VerifyConsistencyProof(const ConsistencyProof& proof, const TreeHead& older, const TreeHead& newer,
                                      const DIDResolver& resolver) {
  if (older.log_id != newer.log_id) {
    return errors::Fail("tree heads belong to different logs");
  }
  auto first_root = VerifyTreeHead(older, resolver);
  if (!first_root) {
    return errors::Fail(errors::Wrap(std::move(first_root.error()), "first tree head"));
  }
  auto second_root = VerifyTreeHead(newer, resolver);
  if (!second_root) {
    return errors::Fail(errors::Wrap(std::move(second_root.error()), "second tree head"));
  }
  if (proof.first != older.tree_size || proof.second != newer.tree_size) {
    return std::unexpected(errors::Typed(
        NotAProof{}, text::Sprintf("consistency proof is for sizes %d→%d but heads cover %d→%d", proof.first,
                                   proof.second, older.tree_size, newer.tree_size)));
  }
  auto path = DecodePath(proof.consistency_path);
  if (!path) {
    return std::unexpected(errors::Typed(NotAProof{}, path.error().Text()));
  }
  // A wrong node count is told apart from a failed proof here: sizes 2 to 5 need two nodes. Equal
  // sizes, an empty older tree and a shrinking pair skip this test and are left to
  // VerifyConsistency.
  if (const std::size_t want = merkle::ConsistencyProofSize(older.tree_size, newer.tree_size);
      older.tree_size < newer.tree_size && older.tree_size > 0 && path->size() != want) {
    return std::unexpected(errors::Typed(
        NotAProof{}, text::Sprintf("consistency proof from size %d to %d has %d nodes, not %d", older.tree_size,
                                   newer.tree_size, path->size(), want)));
  }
  if (auto ok = merkle::VerifyConsistency(older.tree_size, newer.tree_size, *path, *first_root, *second_root);
      !ok) {
    return errors::Fail(errors::Wrap(std::move(ok.error()), "consistency proof"));
  }
  return {};
}

// An empty list decodes to an empty vector, not an error; one bad entry discards the whole path.
errors::Result<std::vector<merkle::Hash>> DecodePath(const std::vector<std::string>& path) {
  std::vector<merkle::Hash> out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto hash = merkle::ParseHex(path[i]);
    if (!hash) {
      return errors::Fail(errors::Wrapf(std::move(hash.error()), "path[%d]", i));
    }
    out.push_back(*hash);
  }
  return out;
}

// The three readers only decode; nothing they return has been verified.
errors::Result<TreeHead> ParseTreeHead(std::string_view text) { return json::DecodeText<TreeHead>(text); }
errors::Result<InclusionProof> ParseInclusionProof(std::string_view text) {
  return json::DecodeText<InclusionProof>(text);
}
errors::Result<ConsistencyProof> ParseConsistencyProof(std::string_view text) {
  return json::DecodeText<ConsistencyProof>(text);
}

}  // namespace quorvane::timestamp
