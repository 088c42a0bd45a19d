// The records a TSA's transparency log serves, and their checks.
//
// Each token is a leaf of an RFC 9162 tree: HashLeaf of {"time":…,"tokenHash":…} in canonical JSON, where
// the token hash names the token whatever member order or white space its sidecar used. A signed tree head
// commits the log to its root; its signature covers the canonical JSON of logId, rootHash, timestamp and
// treeSize, under the TSA key that was valid at the head's timestamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/merkle/merkle.h"
#include "internal/timestamp/exchange.h"
#include "platform/json/binding.h"

namespace quorvane::timestamp {

inline constexpr std::string_view kTreeHeadType = "QuorvaneTreeHead2026";

// TreeHead is a signed tree head.
struct TreeHead {
  std::string type;
  std::string log_id;  // the TSA's DID
  std::uint64_t tree_size = 0;
  std::string root_hash;  // 64 hex digits
  std::string timestamp;  // RFC 3339
  std::string verification_method;  // log_id + "#" + key fragment
  std::string proof_purpose;
  std::string proof_value;  // standard base64 Ed25519 signature

  static constexpr auto JsonFields() {
    using H = TreeHead;
    return std::tuple{json::Field("type", &H::type),
                      json::Field("logId", &H::log_id),
                      json::Field("treeSize", &H::tree_size),
                      json::Field("rootHash", &H::root_hash),
                      json::Field("timestamp", &H::timestamp),
                      json::Field("verificationMethod", &H::verification_method),
                      json::Field("proofPurpose", &H::proof_purpose),
                      json::Field("proofValue", &H::proof_value)};
  }
  friend bool operator==(const TreeHead&, const TreeHead&) = default;
};

// TreeHeadBody is the signed part of a head.
struct TreeHeadBody {
  std::string log_id;
  std::uint64_t tree_size = 0;
  std::string root_hash;
  std::string timestamp;

  static constexpr auto JsonFields() {
    using B = TreeHeadBody;
    return std::tuple{json::Field("logId", &B::log_id), json::Field("treeSize", &B::tree_size),
                      json::Field("rootHash", &B::root_hash), json::Field("timestamp", &B::timestamp)};
  }
};
TreeHeadBody SignedBody(const TreeHead& head);

// InclusionProof is the log's answer for one token.
struct InclusionProof {
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  std::string leaf_hash;  // hex; may be empty
  std::vector<std::string> audit_path;
  std::optional<TreeHead> sth;

  static constexpr auto JsonFields() {
    using P = InclusionProof;
    return std::tuple{json::Field("leafIndex", &P::leaf_index), json::Field("treeSize", &P::tree_size),
                      json::Field("leafHash", &P::leaf_hash), json::Field("auditPath", &P::audit_path),
                      json::Field("sth", &P::sth, json::kOmitEmpty)};
  }
};

// ConsistencyProof is the log's answer for two sizes.
struct ConsistencyProof {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::vector<std::string> consistency_path;

  static constexpr auto JsonFields() {
    using P = ConsistencyProof;
    return std::tuple{json::Field("first", &P::first), json::Field("second", &P::second),
                      json::Field("consistencyPath", &P::consistency_path)};
  }
};

// TokenRecord is what names a token: its members but type and proofPurpose.
struct TokenRecord {
  std::string message_imprint;
  std::string hash_algorithm;
  std::string time;
  std::string nonce;
  std::string verification_method;
  std::string proof_value;

  static constexpr auto JsonFields() {
    using R = TokenRecord;
    return std::tuple{json::Field("messageImprint", &R::message_imprint),
                      json::Field("hashAlgorithm", &R::hash_algorithm),
                      json::Field("time", &R::time),
                      json::Field("nonce", &R::nonce),
                      json::Field("verificationMethod", &R::verification_method),
                      json::Field("proofValue", &R::proof_value)};
  }
};

// TokenHash is the lower-case hex SHA-256 of the canonical token record.
errors::Result<std::string> TokenHash(const TimestampProof& token);

// LeafHash is the leaf of a token: "leaf: time and tokenHash are required" when either is empty.
errors::Result<merkle::Hash> LeafHash(std::string_view time, std::string_view token_hash);

struct TokenLeaf {
  std::string token_hash;
  merkle::Hash leaf;
};
errors::Result<TokenLeaf> LeafHashFor(const TimestampProof& token);

// TsaKeyAt gives the Ed25519 key of `fragment` that was valid at `time` (didcore::FindKeyForTimestamp).
errors::Result<crypto::Ed25519PublicKey> TsaKeyAt(const didcore::DIDDocument& doc, std::string_view fragment,
                                                  std::string_view time);

// VerifyTreeHead checks a head's form, that its key belongs to its log, and its signature; it gives the root.
errors::Result<merkle::Hash> VerifyTreeHead(const TreeHead& head, const DIDResolver& resolver);

// VerifyInclusionProof checks that the token is a leaf of the tree under `head`, or under the proof's own
// sth when `head` is null, and gives the head that passed.
errors::Result<TreeHead> VerifyInclusionProof(const TimestampProof& token, const InclusionProof& proof,
                                              const TreeHead* head, const DIDResolver& resolver);

// NotAProof marks a consistency answer that is no proof for the pair of sizes asked (other sizes, a path
// that does not decode, or one of another length than every proof for that pair has): it proves nothing
// either way, unlike a well-formed proof that fails.
struct NotAProof {};

// VerifyConsistencyProof checks that the tree under `older` is a prefix of the tree under `newer`; an answer
// that is no proof for that pair fails carrying NotAProof.
errors::Status VerifyConsistencyProof(const ConsistencyProof& proof, const TreeHead& older, const TreeHead& newer,
                                      const DIDResolver& resolver);

// DecodePath reads a list of hex hashes; the first bad one gives "path[%d]: <merkle error>".
errors::Result<std::vector<merkle::Hash>> DecodePath(const std::vector<std::string>& path);

// Readers of the records as the log sends them; unknown members are ignored.
errors::Result<TreeHead> ParseTreeHead(std::string_view text);
errors::Result<InclusionProof> ParseInclusionProof(std::string_view text);
errors::Result<ConsistencyProof> ParseConsistencyProof(std::string_view text);

}  // namespace quorvane::timestamp
