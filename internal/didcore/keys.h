// Building a DID document, adding key sets to it, retiring key sets into its history and finding the key that
// was valid at a time. Everything works on values: inputs are left untouched and results share nothing with
// them (NormalizeKeyEncodings alone rewrites in place). No file is touched; callers write the result.
//
// A key set is three keys sharing a base id B: the Ed25519 signing key B, the X25519 encryption key
// B + "-encrypt" and the optional ML-DSA-44 key B + "-pq". References are always DID + "#" + id.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"

namespace quorvane::didcore {

struct DIDDocumentOptions {
  std::string did;
  std::string public_key_multibase;   // Ed25519
  std::string encrypt_key_multibase;  // X25519
  std::string key_id;                 // default "active"
  std::string encrypt_key_id;         // default "active-encrypt"
  std::string controller;             // default the DID
  std::string trust_registry_endpoint;
  std::string trust_registry_api_url;
  std::optional<DNSSecAnchor> dns_sec_anchor;
  std::string pq_key_multibase;  // empty: no ML-DSA-44 key
  std::string pq_key_id;
  std::string created;  // default now, UTC, whole seconds
};

// BuildDIDDocument makes the document of a fresh profile. It never fails.
DIDDocument BuildDIDDocument(const DIDDocumentOptions& options);

// KeySetOptions is a further key set for AppendKeys.
struct KeySetOptions {
  std::string public_key_multibase;   // Ed25519
  std::string encrypt_key_multibase;  // X25519
  std::string key_id;
  std::string encrypt_key_id;
  std::string pq_key_multibase;  // empty: no ML-DSA-44 key
  std::string pq_key_id;
  std::string created;     // empty: now
  std::string controller;  // empty: the document's id
};

// AppendKeys adds a further key set. Every new id (signing, encryption and, with a PQ key, the PQ id) must be
// free among the current methods, else "key ID '<id>' already exists in the DID document.\nExisting IDs:
// <fragments>\nPlease choose a different key ID."; an id found only in the key history may be used again.
errors::Result<DIDDocument> AppendKeys(const DIDDocument& doc, const KeySetOptions& keys);

// MoveKeysToHistory retires the current methods whose fragments, each written with its leading "#", are in
// `fragments`: they get `deactivated` (empty means now) and move to the end of the key history, and their
// references leave authentication, assertionMethod and keyAgreement. Texts that match nothing are ignored.
errors::Result<DIDDocument> MoveKeysToHistory(const DIDDocument& doc, const std::set<std::string>& fragments,
                                              std::string_view deactivated);

// FindKeyForTimestamp gives the method for `key_id` (no "#") that was valid at `time` (RFC 3339): the current
// one unless it was created after `time`, else the history entry with created <= time < deactivated (a
// missing created counts as 2000-01-01T00:00:00Z). An unparsable time gives the current method or none.
std::optional<VerificationMethod> FindKeyForTimestamp(const DIDDocument& doc, std::string_view key_id,
                                                      std::string_view time);

// NormalizeKeyEncodings rewrites every public key that decodes into the standard multibase text, current
// methods and history alike, and gives how many texts changed. Keys that do not decode are left alone.
int NormalizeKeyEncodings(DIDDocument* doc);

}  // namespace quorvane::didcore
